// The tables of cinhost's commands and options, and the parser that reads a
// command line by them.
#include "cinhost/program/Options.h"

#include <algorithm>
#include <utility>

#include "cinhost/messages/Quoted.h"

namespace cinhost {
namespace {

constexpr unsigned kAll = 0;

// Table order is the order of --help and of the man page's options: those
// of every command, then by command.
const OptionSpec kOptions[] = {
    {OptionId::Help, "--help", "-h", "", ValueKind::None, "", "", kAll, "", "",
     "prints this help, or one command's (cinhost COMMAND --help)",
     R"roff(Prints the usage, the commands and their options in short, and exits;
after a command, that command's forms and options only.)roff"},
    {OptionId::Version, "--version", "", "", ValueKind::None, "", "", kAll, "", "",
     "prints the version and the path of the module it loads",
     R"roff(Prints the version and the full path of the module that
.B cinhost
loads, after loading it; fails like any other command when the module
cannot be loaded.)roff"},
    {OptionId::Module, "--module", "", "PATH", ValueKind::File, "a file name", "", kAll, "", "",
     "the filter module to load (default: the one beside cinhost, else the installed one)",
     R"roff(The filter module to load. Without it,
.B cinhost
loads the module beside its own executable (as the build places it), else
the installed one in
.I @CIN_MODULE_INSTALL_DIR@/
of its own prefix (the folder
.I @CIN_MODULE_DIR_FROM_BIN@
from the executable's), so that a moved installation keeps working.)roff"},
    {OptionId::Frames, "--frames", "", "LIST", ValueKind::Text, "a value", "", kInfo | kConvert | kCheck, "", "",
     "the frames of the patterns, such as 1001-1100 or 1-10,20 (default: those on disk)",
     R"roff(The frames of the patterns, such as
.I 1001\-1100
or
.IR 1\-10,20,30\-35 .
A listed frame that does not exist is a failure of that frame. Without it
the frames on disk that match the input pattern are taken, in ascending
order.)roff"},
    {OptionId::Chunk, "--chunk", "", "K/N", ValueKind::Text, "a value", "", kInfo | kConvert, "", "",
     "only the K-th (from 0) of N near-equal chunks of the frames: one farm task's",
     R"roff(Only the
.IR K -th
(counting from 0) of
.I N
contiguous, near-equal chunks of the frames (of
.BR \-\-frames ,
else those on disk), the first (count mod
.IR N )
one frame longer: the share of one task of a render farm, as in
.B \-\-chunk \(dq$SLURM_ARRAY_TASK_ID/4\(dq
in a Slurm job array.
.I K
>=
.IR N ,
.I N
< 1 or a malformed value is a usage error. Give the frames with
.B \-\-frames
on a farm, so that every task divides the same list.)roff"},
    {OptionId::To, "--to", "", "KIND", ValueKind::Choice, "a value", "png ppm cin", kConvert, "", "",
     "png, ppm or cin: the output kind into a folder or to standard output",
     R"roff(The kind of the outputs written into a folder (each input under its own
name with this extension) or, with an output of
.BR \- ,
to standard output
.RB ( png
or
.B ppm
only). With a single output file it must match that file's extension.)roff"},
    {OptionId::Jobs, "--jobs", "-j", "N", ValueKind::Text, "a value", "", kConvert | kCheck, "", "",
     "frames converted or checked at once (default: one per processor)",
     R"roff(Frames converted or checked at once (default: one per processor);
.B \-j 1
converts one after another. The outputs are the same whatever
.IR N .
No more workers are started than the open-file and process limits
.RB ( "ulimit \-n" ", " "ulimit \-u" )
allow; a worker that cannot be started fails no frame: the others take the
frames, and with none running
.B cinhost
converts them itself.
Each PNG frame is compressed on its share of the processors, at least one:
.I N
frames at once never use more threads than there are processors.)roff"},
    {OptionId::Progress, "--progress", "", "", ValueKind::None, "", "", kConvert | kCheck, "--quiet", "",
     "a progress line even when standard error is no terminal",
     R"roff(A progress line even when standard error is not a terminal (where it is,
one status line is rewritten in place).)roff"},
    {OptionId::Quiet, "--quiet", "", "", ValueKind::None, "", "", kConvert | kCheck, "--progress", "",
     "errors only",
     R"roff(Errors only.)roff"},
    {OptionId::FailFast, "--fail-fast", "", "", ValueKind::None, "", "", kConvert, "", "",
     "stop at the first failed frame",
     R"roff(Stops at the first failed frame.)roff"},
    {OptionId::SkipExisting, "--skip-existing", "", "", ValueKind::None, "", "", kConvert, "", "",
     "leave every output that exists and is whole untouched",
     R"roff(Leaves every output that already exists and is whole untouched, so a rerun
after an interruption converts only what is missing. An output is whole
when its header reads and the file holds what the header declares (a PPM
its samples, a Cineon file its pixel data, a PNG its signature and its end
chunk); any other, empty or cut short, is converted again and counted in
the summary. A folder or FIFO at an output name fails that frame.)roff"},
    {OptionId::PngCompression, "--png-compression", "", "C", ValueKind::Choice, "a value", "fast default small",
     kConvert, "", "",
     "fast, default or small: how hard a PNG output is compressed (same pixels)",
     R"roff(How hard a PNG output is compressed; every choice gives the same pixels.
.B default
gives each row the filter that suits it and codes the rows with Huffman
codes and runs of one byte, part by part as the runs pay (with ISA-L's
fastest coder where the build has it): on film grain, which defeats
matching, that is both faster and smaller than matching.
.B small
codes each part of the picture every one of those ways and by libdeflate's
slowest, near-optimal parse, and keeps the shortest: a little smaller on
grain, several per cent where the picture repeats itself, for ten times the
work or more.
.B fast
stores the rows as they are, uncompressed: files as large as the pixels,
written and read at the speed of a copy. A single conversion compresses the
parts of a PNG on every processor it may run on; a batch of
.I N
jobs gives each frame its share of them. The bytes written do not depend on
the number of processors or jobs. On Windows, where the system's codecs
write PNG, the choice sets only the rows' filter there (none, one cheap
filter, the encoder's own per row).)roff"},
    {OptionId::Json, "--json", "", "", ValueKind::None, "", "", kInfo | kCheck, "", "",
     "one JSON object a file (info) or a frame, then a summary (check)",
     R"roff(With
.BR info :
one JSON object a file instead of lines; a file that fails has its line
too, in its place:
\fB{\(dqpath\(dq: ..., \(dqfile\(dq: ..., \(dqerror\(dq: \(dq...\(dq, \(dqcode\(dq: \(dqRC_...\(dq}\fR.
With
.BR check :
one JSON object a frame, in frame order (\fIframe\fR, \fIpath\fR and, as
in 1.x, \fIfile\fR, null for a missing frame, \fIwidth\fR, \fIheight\fR, \fIorientation_code\fR,
\fIinterleave\fR, \fImean\fR, \fImin\fR and \fImax\fR per channel, and
\fIproblems\fR, each with \fIkind\fR and \fIdetail\fR), then one
\fIsummary\fR object with the counts by kind. Every record names its file
under \fIpath\fR; the keys and types of each are listed in the source's
\fIdoc/json.md\fR.)roff"},
    {OptionId::Header, "--header", "", "", ValueKind::None, "", "", kInfo, "", "",
     "every field of the file's header instead",
     R"roff(Every field of the header, read by
.B cinhost
itself.)roff"},
    {OptionId::Sheet, "--sheet", "", "FILE.png", ValueKind::PngFile, "a value", "", kCheck, "", "",
     "a contact sheet: every frame as a labelled thumbnail, problems in red",
     R"roff(A contact sheet: every frame as a thumbnail (area averages of its rows) in
frame order, ten to a row, each labelled with its frame number, a frame
with a problem framed in red with its kind named, a missing frame an empty
cell. At most 500 frames fit.)roff"},
    {OptionId::SheetEvery, "--sheet-every", "", "N", ValueKind::Text, "a value", "", kCheck, "", "--sheet",
     "every N-th frame on the sheet (at most 500 fit)",
     R"roff(Only every
.IR N -th
frame on the sheet.)roff"},
    {OptionId::Plot, "--plot", "", "FILE.png", ValueKind::PngFile, "a value", "", kCheck, "", "",
     "each channel's mean over the frame numbers",
     R"roff(The mean of each channel over the frame numbers as three lines, with
labelled axes and the problem frames marked. Both pictures are written like
every output, complete or not at all; a build without cairo (the Windows
build) refuses them.)roff"},
    {OptionId::ExposureThreshold, "--exposure-threshold", "", "N", ValueKind::Text, "a number", "", kCheck, "", "",
     "levels of 255 a frame's mean may differ from its shot's (default 8)",
     R"roff(The levels of 255 by which a frame's mean may differ from its shot's, the
frames on both sides of it (default 8).)roff"},
    {OptionId::Log, "--log", "", "", ValueKind::None, "", "", kConvert | kCheck, "", "",
     "Cineon codes are printing-density log, converted to and from sRGB (default)",
     R"roff(The curve, which is the default (accepted for command lines of before
2.0.0). A Cineon file's codes are printing-density log, and by default
.B convert
and
.B check
treat them so: loading converts them to sRGB through the printing-density
curve, saving converts sRGB to them, and check measures and draws the sRGB
values.)roff"},
    {OptionId::Raw, "--raw", "", "", ValueKind::None, "", "", kConvert | kCheck,
     "--log --ref-black --ref-white --film-gamma", "",
     "the module's 8-bit values unchanged, both ways",
     R"roff(The module's 8-bit values pass unchanged both ways, without the curve
(exact round trips PNG to Cineon to PNG, for files whose codes are display
values); excludes
.B \-\-log
and the curve's parameters.
.B info
shows the file's facts either way.)roff"},
    {OptionId::RefBlack, "--ref-black", "", "N", ValueKind::Text, "a number", "", kConvert | kCheck, "", "",
     "the curve's reference black code, 0 <= N < white (default 95)",
     R"roff(The curve's reference black code (default 95), 0 <= black < white.)roff"},
    {OptionId::RefWhite, "--ref-white", "", "N", ValueKind::Text, "a number", "", kConvert | kCheck, "", "",
     "the curve's reference white code, black < N <= 1023 (default 685)",
     R"roff(The curve's reference white code (default 685), black < white <= 1023.)roff"},
    {OptionId::FilmGamma, "--film-gamma", "", "G", ValueKind::Text, "a number", "", kConvert | kCheck, "", "",
     "the curve's film gamma, G > 0 (default 0.6)",
     R"roff(The curve's film gamma (default 0.6), G > 0.)roff"},
};

const CommandSpec kCommands[] = {
    {kInfo, "info", {"{FILE}... [{OPTIONS}]", "{IN_PATTERN} [{OPTIONS}]"},
     "width, height, orientation and size of each Cineon file, or its header",
     "Prints one 'key: value' a line, or one JSON object a line; a pattern or\n"
     "--frames names a sequence. --header prints every field of the header.\n"},
    {kConvert, "convert",
     {"{IN} {OUT} [{OPTIONS}]", "{IN_PATTERN} {OUT_PATTERN} [{OPTIONS}]",
      "--to png|ppm|cin {IN}... {FOLDER}/ [{OPTIONS}]", "--to png|ppm {IN_PATTERN}|{IN}... - [{OPTIONS}]"},
     "converts .cin to .png or .ppm, and .png or .ppm to .cin",
     "Converts by file extension; an output takes its name only when complete\n"
     "and on disk. A pattern holds one frame field: %d, %0Nd or a run of #\n"
     "(#### = 4 digits); frame N of the input pattern becomes frame N of the\n"
     "output pattern. An OUT of - writes the frames in order to standard output.\n"
     "Cineon codes go through the printing-density curve both ways unless --raw.\n"},
    {kCheck, "check", {"{IN_PATTERN}|{FILE}... [{OPTIONS}]"},
     "reads every frame of a reel once and reports its problems",
     "Reports missing, cut_short, unreadable, differs, repeated and exposure\n"
     "(a flash or dark frame within a shot) frames, and as notes size_declared,\n"
     "cut and uniform (a leader, a slug); exit status 1 when any problem but a\n"
     "note is found.\n"},
};

bool takesValue(const OptionSpec &spec)
{
    return spec.value != ValueKind::None;
}

} // namespace

std::span<const OptionSpec> optionTable()
{
    return kOptions;
}

std::span<const CommandSpec> commandTable()
{
    return kCommands;
}

const OptionSpec &optionSpec(OptionId id)
{
    for (const OptionSpec &spec : kOptions)
        if (spec.id == id) return spec;
    return kOptions[0];
}

std::string commandNames(unsigned commands)
{
    std::vector<std::string_view> names;
    for (const CommandSpec &command : kCommands)
        if (commands & command.bit) names.push_back(command.name);
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    return text;
}

void parseCommandLine(int argc, char **argv, std::vector<std::string> &words, std::vector<OptionId> &given,
                      const std::function<void(const OptionSpec &, const std::string &value)> &onOption)
{
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        const OptionSpec *found = nullptr;
        std::string spelled, value;
        bool hasValue = false;
        for (const OptionSpec &spec : kOptions) {
            for (const std::string_view name : {spec.name, spec.shortName}) {
                if (name.empty()) continue;
                if (arg == name) {
                    found = &spec;
                } else if (takesValue(spec) && arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
                           (arg[name.size()] == '=' || name.size() == 2)) {
                    // "--name=VALUE", "-j=VALUE" or "-jVALUE".
                    found = &spec;
                    hasValue = true;
                    value = arg.substr(name.size() + (arg[name.size()] == '=' ? 1 : 0));
                } else {
                    continue;
                }
                spelled = name;
                break;
            }
            if (found) break;
        }
        if (!found) {
            // "--flag=VALUE" of an option that takes none says so.
            const std::string name = arg.substr(0, arg.find('='));
            for (const OptionSpec &spec : kOptions)
                if (name.size() < arg.size() && name == spec.name && !takesValue(spec))
                    throw UsageError{name + " takes no value"};
            throw UsageError{"unknown option " + quoted(arg, Quoting::Name)};
        }
        if (takesValue(*found) && !hasValue) {
            if (i + 1 >= argc) throw UsageError{spelled + " needs " + std::string(found->needs)};
            value = argv[++i];
        }
        if (std::find(given.begin(), given.end(), found->id) == given.end()) given.push_back(found->id);
        onOption(*found, value);
    }
}

void checkCombination(const std::vector<OptionId> &given, unsigned command)
{
    auto isGiven = [&](std::string_view name) {
        return std::any_of(given.begin(), given.end(), [&](OptionId id) { return optionSpec(id).name == name; });
    };
    auto each = [](std::string_view names, auto &&visit) {
        while (!names.empty()) {
            const size_t end = std::min(names.find(' '), names.size());
            visit(names.substr(0, end));
            names.remove_prefix(std::min(end + 1, names.size()));
        }
    };
    for (const OptionId id : given) {
        const OptionSpec &spec = optionSpec(id);
        if (spec.commands != kAll && !(spec.commands & command))
            throw UsageError{std::string(spec.name) + " goes with " + commandNames(spec.commands) + " only"};
    }
    for (const OptionId id : given) {
        const OptionSpec &spec = optionSpec(id);
        each(spec.excludes, [&](std::string_view other) {
            if (isGiven(other))
                throw UsageError{std::string(spec.name) + " and " + std::string(other) + " exclude each other"};
        });
        if (!spec.needsOption.empty() && !isGiven(spec.needsOption))
            throw UsageError{std::string(spec.name) + " goes with " + std::string(spec.needsOption)};
    }
}

} // namespace cinhost
