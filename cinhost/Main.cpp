// cinhost: the host program around the Cineon filter module. It loads the
// module by file name, asks it about Cineon files and converts between
// Cineon and PNG or binary PPM through it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cinhost/Failure.h"
#include "cinhost/Filter.h"
#include "cinhost/Convert.h"
#include "cinhost/HeaderDump.h"
#include "cinhost/Interrupt.h"
#include "cinhost/ModulePath.h"

#ifndef CINHOST_VERSION
// Stands in when the build defines no version, so that --version still has something to print.
#define CINHOST_VERSION "0"
#endif

namespace cinhost {
namespace {

// Status for an operation that was attempted and failed; 2 is kept for command lines refused
// before any work, so a script can tell the two apart.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: cinhost [--module PATH] info FILE.cin [--header] [--json]\n"
    "       cinhost [--module PATH] convert IN OUT [--log [--ref-black N]\n"
    "                 [--ref-white N] [--film-gamma G]]\n"
    "       cinhost --help | --version\n"
    "\n"
    "info     prints width, height, bits per pixel, orientation and image size\n"
    "         of a Cineon file, one 'key: value' a line, or one JSON object;\n"
    "         --header prints every field of the file's header instead\n"
    "convert  converts by file extension: .cin to .png (8-bit RGB) or .ppm\n"
    "         (binary P6), and .png or .ppm to .cin; the output is written\n"
    "         beside the target and takes its name only when complete and\n"
    "         on disk\n"
    "\n"
    "--log          Cineon codes are printing-density log: loading converts\n"
    "               them to sRGB, saving converts sRGB to them (default: the\n"
    "               module's 8-bit values unchanged)\n"
    "--ref-black N  reference black code, 0 <= N < white (default 95)\n"
    "--ref-white N  reference white code, black < N <= 1023 (default 685)\n"
    "--film-gamma G film gamma, G > 0 (default 0.6)\n"
    "--module PATH  the filter module to load (default: the one beside cinhost,\n"
    "               else the installed one, in lib/cinfilter/ of cinhost's prefix)\n"
    "--version      prints the version and the path of the module it loads\n"
    "\n"
    "Exit status: 0 success, 1 failed operation, 2 usage error.\n";

// A command line that cannot be run as given. It does not derive from std::exception, so main()
// needs its own handler for it, which adds the hint to --help and returns 2.
struct UsageError {
    std::string message;
};

// The number that an option takes from the next argument.
double numberOption(int argc, char **argv, int &i)
{
    const std::string option = argv[i];
    if (i + 1 >= argc) throw UsageError{option + " needs a number"};
    // Moves the caller's index onto the value, so that the loop in run() steps over both
    // arguments. The value is taken whatever it looks like, even with a leading '-'.
    const char *text = argv[++i];
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole argument must be one finite number: "" and "abc" leave end at text, "685x" leaves
    // it at the 'x', and "nan", "inf" or an overflowing "1e999" fail isfinite.
    if (end == text || *end != '\0' || !std::isfinite(value))
        throw UsageError{option + " needs a number, not '" + std::string(text) + "'"};
    return value;
}

// Quotes a file name for the JSON object of runInfo(). Bytes from 0x80 up pass through unchanged,
// so the result is valid UTF-8 only if the name is.
std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    // The bytes must be unsigned: with a signed char, those from 0x80 up would be negative and
    // fall into the control character branch below.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

int runInfo(Filter &filter, const std::string &path, bool json)
{
    const CinInfo info = filter.info(path);
    if (json) {
        std::printf("{\"file\": %s, \"width\": %u, \"height\": %u, \"bits_per_pixel\": %d, "
                    "\"orientation\": \"%s\", \"orientation_code\": %d, \"image_size\": %u}\n",
                    jsonString(path).c_str(), info.width, info.height, info.bitsPerPixel,
                    orientationName(info.orientation), info.orientation, info.imageSize);
    } else {
        std::printf("file: %s\nwidth: %u\nheight: %u\nbits_per_pixel: %d\norientation: %s (%d)\n"
                    "image_size: %u\n",
                    path.c_str(), info.width, info.height, info.bitsPerPixel,
                    orientationName(info.orientation), info.orientation, info.imageSize);
    }
    return 0;
}

// Reads all the arguments first, then checks how they combine, and loads the module only for a
// command line that passed. Refusals leave as UsageError, and failures of the work as the
// exceptions that main() turns into a status.
int run(int argc, char **argv)
{
    std::vector<std::string> words;
    std::string modulePath;
    bool json = false, help = false, version = false, optionsDone = false, header = false;
    bool log = false, curveChanged = false;
    LogCurve curve;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An empty argument and a lone "-" count as words, not options. After "--" everything
        // does, which lets a file name begin with '-'.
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
        } else if (arg == "--header") {
            header = true;
        } else if (arg == "--log") {
            log = true;
        } else if (arg == "--ref-black" || arg == "--ref-white" || arg == "--film-gamma") {
            // A reference to the chosen field of the curve, so one assignment serves all three
            // options. An option given twice keeps its last value.
            double &value = arg == "--ref-black" ? curve.black : arg == "--ref-white" ? curve.white : curve.filmGamma;
            value = numberOption(argc, argv, i);
            curveChanged = true;
        } else if (arg == "--module") {
            if (i + 1 >= argc) throw UsageError{"--module needs a file name"};
            modulePath = argv[++i];
        } else if (arg.rfind("--module=", 0) == 0) {
            // Skips the nine characters of "--module=". An empty remainder leaves modulePath
            // empty, which selects the default module further down.
            modulePath = arg.substr(9);
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    // Answered before the command is looked at, so --help needs none. It also wins over --version,
    // but a bad option has already thrown in the loop.
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        // The module that the other commands would load, loaded to prove it.
        std::printf("cinhost %s\n", CINHOST_VERSION);
        // Loading the module may throw; flushing first puts the version line out ahead of the
        // error message on stderr.
        std::fflush(stdout);
        if (modulePath.empty()) modulePath = defaultModulePath();
        Filter filter(modulePath);
        std::printf("module: %s\n", modulePath.c_str());
        return 0;
    }
    if (words.empty()) throw UsageError{"no command given"};
    const std::string &command = words[0];
    if (command == "info") {
        // The command itself is words[0], so two words mean one file, and the three for convert
        // mean an input and an output.
        if (words.size() != 2) throw UsageError{"info takes one file"};
        if (log) throw UsageError{"--log goes with convert only"};
    } else if (command == "convert") {
        if (words.size() != 3) throw UsageError{"convert takes an input and an output file"};
        if (json) throw UsageError{"--json goes with info only"};
        if (header) throw UsageError{"--header goes with info only"};
        if (const std::string problem = conversionProblem(words[1], words[2]); !problem.empty())
            throw UsageError{problem};
    } else {
        throw UsageError{"unknown command " + command};
    }
    // Tests that an option was given, not that a value differs: "--ref-black 95" without --log is
    // refused although 95 is the default.
    if (curveChanged && !log) throw UsageError{"--ref-black, --ref-white and --film-gamma go with --log"};
    // Checked only after the loop, because the black and white limits depend on each other and the
    // options may come in either order.
    if (const std::string problem = logCurveProblem(curve); !problem.empty()) throw UsageError{problem};
    // Only info gets here, as convert has refused --header above. Returning now means that the
    // header can be printed even where no module is installed.
    if (header) {
        // The header is read here, not by the module.
        printHeader(words[1], json);
        return 0;
    }
    ConvertOptions options;
    if (log) options.log = curve;

    if (modulePath.empty()) modulePath = defaultModulePath();
    Filter filter(modulePath);
    if (command == "info") return runInfo(filter, words[1], json);
    convertFile(filter, words[1], words[2], options);
    return 0;
}

} // namespace
} // namespace cinhost

int main(int argc, char **argv)
{
    using namespace cinhost;
    installInterruptCleanup();
    try {
        return run(argc, argv);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "cinhost: %s (see 'cinhost --help')\n", error.message.c_str());
        return kExitUsage;
    } catch (const Failure &failure) {
        // A conversion stopped by a console event (Windows) exits as asked.
        if (const int status = interruptExitStatus()) return status;
        std::fprintf(stderr, "%s\n", describe(failure).c_str());
        return kExitFailure;
    } catch (const std::exception &error) {
        // Reached by standard library exceptions, such as the std::bad_alloc of an image too large
        // for memory.
        std::fprintf(stderr, "cinhost: %s\n", error.what());
        return kExitFailure;
    }
}
