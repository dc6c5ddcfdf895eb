// cinhost: the host program around the Cineon filter module. It loads the
// module by file name, asks it about Cineon files, converts between Cineon
// and PNG or binary PPM through it and checks reels of frames.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include "cinhost/messages/Failure.h"
#include "cinhost/messages/Quoted.h"
#include "cinhost/convert/Filter.h"
#include "cinhost/convert/Convert.h"
#include "cinhost/batch/Batch.h"
#include "cinhost/batch/FramePattern.h"
#include "cinhost/check/Check.h"
#include "cinhost/info/HeaderDump.h"
#include "cinhost/info/InfoReport.h"
#include "cinhost/batch/Workers.h"
#include "cinhost/platform/Interrupt.h"
#include "cinhost/platform/Limits.h"
#include "cinhost/platform/Platform.h"
#include "cinhost/program/ModulePath.h"
#include "cinhost/platform/Platform.h"

#ifndef CINHOST_VERSION
#define CINHOST_VERSION "0"
#endif

namespace cinhost {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: cinhost [--module PATH] info FILE... [--header] [--json] [--frames LIST]\n"
    "                 [--chunk K/N]\n"
    "       cinhost [--module PATH] convert IN OUT [--png-compression C]\n"
    "                 [--log [--ref-black N] [--ref-white N] [--film-gamma G]]\n"
    "       cinhost [--module PATH] convert [OPTIONS] IN_PATTERN OUT_PATTERN\n"
    "       cinhost [--module PATH] convert [OPTIONS] --to png|ppm|cin IN... FOLDER/\n"
    "       cinhost [--module PATH] convert [OPTIONS] --to png|ppm IN... -\n"
    "       cinhost [--module PATH] check [OPTIONS] IN_PATTERN|FILE... [--json]\n"
    "                 [--sheet FILE.png [--sheet-every N]] [--plot FILE.png]\n"
    "       cinhost --help | --version\n"
    "\n"
    "info     prints width, height, bits per pixel, orientation and image size\n"
    "         of each Cineon file, one 'key: value' a line, or one JSON object\n"
    "         a line; --header prints every field of the file's header instead\n"
    "convert  converts by file extension: .cin to .png (8-bit RGB) or .ppm\n"
    "         (binary P6), and .png or .ppm to .cin; the output is written\n"
    "         beside the target and takes its name only when complete and\n"
    "         on disk\n"
    "check    reads every frame of a reel once and reports, frame by frame:\n"
    "         missing, cut_short, unreadable, differs (size, orientation or\n"
    "         interleave), repeated, exposure (a jump in a channel's mean),\n"
    "         and size_declared (a header that declares another file size,\n"
    "         a note); exit status 1 when any problem but a note is found\n"
    "\n"
    "A pattern holds one frame field: %d, %0Nd or a run of # (#### = 4 digits);\n"
    "frame N of the input pattern becomes frame N of the output pattern.\n"
    "An OUT of - writes the frames in order to standard output as one stream.\n"
    "\n"
    "--module PATH     the filter module to load (default: the one beside cinhost,\n"
    "                  else the installed one, in lib/cinfilter/ of cinhost's prefix)\n"
    "--version         prints the version and the path of the module it loads\n"
    "--frames LIST     the frames of the patterns, such as 1001-1100 or 1-10,20\n"
    "                  (default: the frames on disk)\n"
    "--chunk K/N       only the K-th (from 0) of N near-equal chunks of the frames,\n"
    "                  for one task of a farm (info and convert)\n"
    "--to KIND         the output kind into a folder or to standard output\n"
    "-j, --jobs N      frames converted or checked at once (default: one per\n"
    "                  processor)\n"
    "--progress        a progress line even when standard error is no terminal\n"
    "--quiet           errors only\n"
    "--fail-fast       stop at the first failed frame\n"
    "--skip-existing   leave every output that exists and is whole untouched\n"
    "--png-compression C  fast, default or small: how hard a PNG output is\n"
    "                  compressed (fast: not at all); every choice gives the same\n"
    "                  pixels (default: default)\n"
    "\n"
    "Check options:\n"
    "--json            one JSON object per frame, then a summary object\n"
    "--sheet FILE.png  a contact sheet: every frame as a thumbnail, labelled,\n"
    "                  problems framed in red\n"
    "--sheet-every N   every N-th frame on the sheet (at most 500 fit)\n"
    "--plot FILE.png   each channel's mean over the frame numbers\n"
    "--exposure-threshold N  levels of 255 by which a frame's mean may differ\n"
    "                  from the median of the three frames either side\n"
    "                  (default 8)\n"
    "\n"
    "Log options (with any form of convert, and with check):\n"
    "--log             Cineon codes are printing-density log: loading converts\n"
    "                  them to sRGB, saving converts sRGB to them (default: the\n"
    "                  module's 8-bit values unchanged); check measures and\n"
    "                  draws the sRGB values\n"
    "--raw             the module's 8-bit values unchanged, both ways (today's\n"
    "                  default; excludes --log and the curve's options)\n"
    "--ref-black N     reference black code, 0 <= N < white (default 95)\n"
    "--ref-white N     reference white code, black < N <= 1023 (default 685)\n"
    "--film-gamma G    film gamma, G > 0 (default 0.6)\n"
    "\n"
    "Exit status: 0 success (check: no problem), 1 failed operation (check:\n"
    "a problem found), 2 usage error,\n"
    "130, 143 or 129 stopped by SIGINT, SIGTERM or SIGHUP.\n";

struct UsageError {
    std::string message;
};

// The number that an option takes from the next argument.
double numberOption(int argc, char **argv, int &i)
{
    const std::string option = argv[i];
    if (i + 1 >= argc) throw UsageError{option + " needs a number"};
    const char *text = argv[++i];
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value))
        throw UsageError{option + " needs a number, not " + quoted(text, Quoting::Argument)};
    return value;
}

Kind outputKind(const std::string &name)
{
    const Kind kind = kindOf("x." + name);
    if (kind == Kind::Unknown) throw UsageError{"--to takes png, ppm or cin"};
    return kind;
}

PngCompression pngCompression(const std::string &name)
{
    const std::optional<PngCompression> compression = pngCompressionNamed(name);
    if (!compression) throw UsageError{"--png-compression takes fast, default or small"};
    return *compression;
}

// A whole number from 1 (up to about a million); the complaint otherwise.
unsigned long countOption(const std::string &text, const std::string &complaint)
{
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > 100000) throw UsageError{complaint};
        value = value * 10 + (unsigned long)(c - '0');
    }
    if (text.empty() || value < 1) throw UsageError{complaint};
    return value;
}

unsigned jobCount(const std::string &text)
{
    return (unsigned)std::min<unsigned long>(countOption(text, "-j takes a number of jobs from 1"), 4096);
}

// The commands, as the options that go with only some of them name them.
enum Command : unsigned { kInfo = 1, kConvert = 2, kCheck = 4 };

// What --version shows of the limits that set the default -j, the PNG
// threads and the memory of a batch.
std::string limitsText()
{
    const ControlGroupLimits &limits = controlGroupLimits();
    std::string text = limits.memoryLimit
                           ? "memory " + memoryText(limits.memoryLimit) + " (" + limits.memoryFrom + ")"
                           : "memory: no control group limit";
    text += ", " + memoryText(availableMemory()) + " available; ";
    const unsigned processors = processorCount();
    text += std::to_string(processors) + (processors == 1 ? " processor" : " processors");
    if (limits.processors && limits.processors == processors) text += " (" + limits.processorsFrom + ")";
    return text;
}

std::string commandNames(unsigned commands)
{
    std::string names;
    for (const auto &[command, name] : {std::pair{kInfo, "info"}, {kConvert, "convert"}, {kCheck, "check"}})
        if (commands & command) names += (names.empty() ? "" : " and ") + std::string(name);
    return names;
}

// A picture's file name: a .png.
std::string pictureName(const std::string &option, const std::string &name)
{
    if (kindOf(name) != Kind::Png) throw UsageError{option + " takes a .png file name"};
    return name;
}

// What info, --help and --version print must reach standard output: the
// status, or a failure when it could not be written.
int afterOutput(int status)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int cause = errno;
    const char *why = cause == EBADF    ? "it is closed"
                      : cause == ENOSPC ? "no space left on the device"
                      : cause == EPIPE  ? "the pipe is closed"
                                        : "an output error";
    std::fprintf(stderr, "cinhost: standard output: cannot write: %s\n", why);
    return kExitFailure;
}

int run(int argc, char **argv)
{
    // A worker process of a batch or a check, which cinhost starts itself
    // (Windows).
    if (argc >= 2 && std::strcmp(argv[1], kWorkerMode) == 0)
        return runWorkerProcess({argv + 2, argv + argc}, [](const std::vector<std::string> &setup) {
            const FrameTask conversion = conversionTaskFromSetup(setup);
            return conversion ? conversion : checkTaskFromSetup(setup);
        });
    std::vector<std::string> words;
    std::string modulePath;
    bool json = false, help = false, version = false, optionsDone = false, header = false;
    bool log = false, raw = false, curveChanged = false;
    LogCurve curve;
    BatchOptions batch;
    CheckOptions check;
    bool sheetEveryGiven = false;
    // Each option given that goes with some commands only, with those commands.
    std::vector<std::pair<std::string, unsigned>> limited;
    // The value of an option given as "NAME VALUE" or "NAME=VALUE".
    auto valueOf = [&](int &i, const std::string &arg, const std::string &name, std::string &value) {
        if (arg == name) {
            if (i + 1 >= argc) throw UsageError{name + " needs a value"};
            value = argv[++i];
            return true;
        }
        if (arg.rfind(name + "=", 0) != 0) return false;
        value = arg.substr(name.size() + 1);
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (arg == "--json") {
            json = true;
            limited.push_back({arg, kInfo | kCheck});
        } else if (arg == "--header") {
            header = true;
            limited.push_back({arg, kInfo});
        } else if (arg == "--log") {
            log = true;
            limited.push_back({arg, kConvert | kCheck});
        } else if (arg == "--raw") {
            raw = true;
            limited.push_back({arg, kConvert | kCheck});
        } else if (arg == "--ref-black" || arg == "--ref-white" || arg == "--film-gamma") {
            double &number = arg == "--ref-black" ? curve.black : arg == "--ref-white" ? curve.white : curve.filmGamma;
            number = numberOption(argc, argv, i);
            curveChanged = true;
        } else if (arg == "--module") {
            if (i + 1 >= argc) throw UsageError{"--module needs a file name"};
            modulePath = argv[++i];
        } else if (arg.rfind("--module=", 0) == 0) {
            modulePath = arg.substr(9);
        } else if (valueOf(i, arg, "--frames", value)) {
            batch.hasFrames = true;
            batch.frames = value;
        } else if (valueOf(i, arg, "--chunk", value)) {
            batch.hasChunk = true;
            batch.chunk = value;
            limited.push_back({"--chunk", kInfo | kConvert});
        } else if (valueOf(i, arg, "--to", value)) {
            batch.to = outputKind(value);
            limited.push_back({"--to", kConvert});
        } else if (valueOf(i, arg, "--jobs", value) || valueOf(i, arg, "-j", value) ||
                   (arg.rfind("-j", 0) == 0 && (value = arg.substr(2), true))) {
            batch.jobs = jobCount(value);
            limited.push_back({"--jobs", kConvert | kCheck});
        } else if (arg == "--progress" || arg == "--quiet") {
            batch.progress = arg == "--progress" ? Progress::Always : Progress::Quiet;
            limited.push_back({arg, kConvert | kCheck});
        } else if (valueOf(i, arg, "--png-compression", value)) {
            batch.convert.png.compression = pngCompression(value);
            limited.push_back({"--png-compression", kConvert});
        } else if (arg == "--fail-fast") {
            batch.failFast = true;
            limited.push_back({arg, kConvert});
        } else if (arg == "--skip-existing") {
            batch.skipExisting = true;
            limited.push_back({arg, kConvert});
        } else if (valueOf(i, arg, "--sheet", value)) {
            check.sheet = pictureName("--sheet", value);
            limited.push_back({"--sheet", kCheck});
        } else if (valueOf(i, arg, "--plot", value)) {
            check.plot = pictureName("--plot", value);
            limited.push_back({"--plot", kCheck});
        } else if (valueOf(i, arg, "--sheet-every", value)) {
            check.sheetEvery = countOption(value, "--sheet-every takes a number of frames from 1");
            sheetEveryGiven = true;
            limited.push_back({"--sheet-every", kCheck});
        } else if (arg == "--exposure-threshold") {
            check.exposureThreshold = numberOption(argc, argv, i);
            if (check.exposureThreshold < 0) throw UsageError{"--exposure-threshold takes levels from 0"};
            limited.push_back({arg, kCheck});
        } else {
            throw UsageError{"unknown option " + quoted(arg, Quoting::Name)};
        }
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return afterOutput(0);
    }
    if (version) {
        // The module that the other commands would load, loaded to prove it.
        std::printf("cinhost %s\n", CINHOST_VERSION);
        std::fflush(stdout);
        if (modulePath.empty()) modulePath = defaultModulePath();
        Filter filter(modulePath);
        std::printf("module: %s\n", quoted(modulePath, Quoting::Name).c_str());
        std::printf("limits: %s\n", limitsText().c_str());
        return afterOutput(0);
    }
    if (words.empty()) throw UsageError{"no command given"};
    if (raw && log) throw UsageError{"--raw and --log exclude each other"};
    if (raw && curveChanged) throw UsageError{"--ref-black, --ref-white and --film-gamma set the curve, which --raw leaves out"};
    if (curveChanged && !log) throw UsageError{"--ref-black, --ref-white and --film-gamma go with --log"};
    if (const std::string problem = logCurveProblem(curve); !problem.empty()) throw UsageError{problem};
    if (log) batch.convert.log = curve;

    const std::string &command = words[0];
    const unsigned commandBit = command == "info"      ? unsigned(kInfo)
                                : command == "convert" ? unsigned(kConvert)
                                : command == "check"   ? unsigned(kCheck)
                                                       : 0u;
    if (!commandBit) throw UsageError{"unknown command " + quoted(command, Quoting::Name)};
    for (const auto &[option, commands] : limited)
        if (!(commands & commandBit)) throw UsageError{option + " goes with " + commandNames(commands) + " only"};
    std::vector<std::string> infoFiles;
    bool infoOfMany = false;
    BatchPlan plan;
    bool isBatchRun = false;
    if (command == "info") {
        if (words.size() < 2) throw UsageError{"info takes one file or more"};
        infoOfMany = words.size() > 2 || batch.hasFrames || batch.hasChunk || looksLikePattern(words[1]);
        if (infoOfMany)
            for (const InputFile &file : expandInputs({words.begin() + 1, words.end()}, batch))
                infoFiles.push_back(file.name);
    } else if (command == "convert") {
        if (words.size() < 3) throw UsageError{"convert takes an input and an output file"};
        const std::vector<std::string> inputs(words.begin() + 1, words.end() - 1);
        const std::string &output = words.back();
        isBatchRun = isBatch(inputs, output, batch);
        if (isBatchRun) {
            plan = planBatch(inputs, output, batch);
        } else if (const std::string problem = conversionProblem(words[1], words[2]); !problem.empty()) {
            throw UsageError{problem};
        } else if (batch.to != Kind::Unknown && batch.to != kindOf(output)) {
            throw UsageError{"--to does not match the extension of " + quoted(output, Quoting::Name)};
        }
    } else {
        if (words.size() < 2) throw UsageError{"check takes a frame pattern or files"};
        if (sheetEveryGiven && check.sheet.empty()) throw UsageError{"--sheet-every goes with --sheet"};
        if (!check.sheet.empty() && check.sheet == check.plot) throw UsageError{"--sheet and --plot name the same file"};
        check.hasFrames = batch.hasFrames;
        check.frames = batch.frames;
        check.json = json;
        check.jobs = batch.jobs;
        check.progress = batch.progress;
        check.log = batch.convert.log;
    }

    if (header) {
        // The header is read here, not by the module.
        if (infoOfMany) return afterOutput(printInfoOfFiles(nullptr, infoFiles, json));
        printHeader(words[1], json);
        return afterOutput(0);
    }

    if (modulePath.empty()) modulePath = defaultModulePath();
    Filter filter(modulePath);
    if (command == "info") {
        if (infoOfMany) return afterOutput(printInfoOfFiles(&filter, infoFiles, json));
        printInfo(filter, words[1], json);
        return afterOutput(0);
    }
    if (command == "check") return runCheck(filter, {words.begin() + 1, words.end()}, check);
    if (isBatchRun) return runBatch(filter, plan, batch);
    if (batch.skipExisting && examineExistingOutput(words[2]).verdict == ExistingOutput::Whole) return 0;
    batch.convert.memoryBudget = memoryBudget();
    batch.convert.png.threads = threadsPerConversion(1);
    convertFile(filter, words[1], words[2], batch.convert);
    return 0;
}

} // namespace
} // namespace cinhost

int main(int argc, char **argv)
{
    using namespace cinhost;
    holdClosedStandardStreams();
    installInterruptCleanup();
    try {
        return run(argc, argv);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "cinhost: %s (see 'cinhost --help')\n", error.message.c_str());
        return kExitUsage;
    } catch (const BatchError &error) {
        if (!error.usage) {
            std::fprintf(stderr, "%s\n", error.message.c_str());
            return kExitFailure;
        }
        std::fprintf(stderr, "cinhost: %s (see 'cinhost --help')\n", error.message.c_str());
        return kExitUsage;
    } catch (const Failure &failure) {
        // A conversion stopped by a console event (Windows) exits as asked.
        if (const int status = interruptExitStatus()) return status;
        std::fprintf(stderr, "%s\n", describe(failure).c_str());
        return kExitFailure;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cinhost: %s\n", quoted(error.what(), Quoting::Name).c_str());
        return kExitFailure;
    }
}
