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
#include <string_view>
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
#include "cinhost/program/Options.h"

#ifndef CINHOST_VERSION
// The version that --version prints when the build defines none.
#define CINHOST_VERSION "0"
#endif

namespace cinhost {
namespace {

// The status for an operation that failed after the command line was accepted: a Failure, a batch
// error that is not a usage error, another exception, or standard output that could not be
// written.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The number that an option takes.
double numberOption(std::string_view option, const std::string &text)
{
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(value))
        throw UsageError{std::string(option) + " needs a number, not " + quoted(text, Quoting::Argument)};
    return value;
}

Kind outputKind(const std::string &name)
{
    // The name is made into a file name, "png" into "x.png", so that --to and the extensions of
    // files are judged by the same function.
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
    // Only digits pass, so a sign, a space or a decimal point is refused. The limit is tested
    // before the multiplication: 100000 may still take one more digit, which gives 1000009 at the
    // most, and 1000010 is refused at its last digit. The value therefore cannot overflow a 32-bit
    // unsigned long.
    for (char c : text) {
        if (c < '0' || c > '9' || value > 100000) throw UsageError{complaint};
        value = value * 10 + (unsigned long)(c - '0');
    }
    // An empty text never enters the loop, and "0" or "000" leaves it with 0.
    if (text.empty() || value < 1) throw UsageError{complaint};
    return value;
}

unsigned jobCount(const std::string &text)
{
    return (unsigned)std::min<unsigned long>(countOption(text, "-j (--jobs) takes a number of jobs from 1"), 4096);
}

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
    // Cleared so that the cause read below comes from this flush. When an earlier write failed and
    // the flush itself succeeds, no cause is known and the message says "an output error".
    errno = 0;
    // Output is buffered, so a full disk may show only at the flush, while a failure of an earlier
    // write is remembered by the stream's error flag. Either one replaces the status, even a 0.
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
    std::vector<OptionId> given;
    std::string modulePath;
    bool json = false, help = false, version = false, header = false;
    bool log = false, raw = false, curveChanged = false;
    LogCurve curve;
    BatchOptions batch;
    CheckOptions check;
    parseCommandLine(argc, argv, words, given, [&](const OptionSpec &option, const std::string &value) {
        switch (option.id) {
        case OptionId::Help: help = true; break;
        case OptionId::Version: version = true; break;
        case OptionId::Module: modulePath = value; break;
        case OptionId::Json: json = true; break;
        case OptionId::Header: header = true; break;
        case OptionId::Log: log = true; break;
        case OptionId::Raw: raw = true; break;
        case OptionId::RefBlack: curve.black = numberOption(option.name, value), curveChanged = true; break;
        case OptionId::RefWhite: curve.white = numberOption(option.name, value), curveChanged = true; break;
        case OptionId::FilmGamma: curve.filmGamma = numberOption(option.name, value), curveChanged = true; break;
        case OptionId::Frames: batch.hasFrames = true, batch.frames = value; break;
        case OptionId::Chunk: batch.hasChunk = true, batch.chunk = value; break;
        case OptionId::To: batch.to = outputKind(value); break;
        case OptionId::Jobs: batch.jobs = jobCount(value); break;
        case OptionId::Progress: batch.progress = Progress::Always; break;
        case OptionId::Quiet: batch.progress = Progress::Quiet; break;
        case OptionId::PngCompression: batch.convert.png.compression = pngCompression(value); break;
        case OptionId::FailFast: batch.failFast = true; break;
        case OptionId::SkipExisting: batch.skipExisting = true; break;
        case OptionId::Sheet: check.sheet = pictureName("--sheet", value); break;
        case OptionId::Plot: check.plot = pictureName("--plot", value); break;
        case OptionId::SheetEvery:
            check.sheetEvery = countOption(value, "--sheet-every takes a number of frames from 1");
            break;
        case OptionId::ExposureThreshold:
            check.exposureThreshold = numberOption(option.name, value);
            if (check.exposureThreshold < 0) throw UsageError{"--exposure-threshold takes levels from 0"};
            break;
        }
    });
    if (help) {
        // One command's help after its name, else the whole.
        unsigned command = 0;
        for (const CommandSpec &spec : commandTable())
            if (!words.empty() && words[0] == spec.name) command = spec.bit;
        std::fputs(helpText(command).c_str(), stdout);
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
    if (const std::string problem = logCurveProblem(curve); !problem.empty()) throw UsageError{problem};
    // The printing-density curve unless --raw asks for the codes as they are.
    if (!raw) batch.convert.log = curve;

    const std::string &command = words[0];
    const unsigned commandBit = command == "info"      ? unsigned(kInfo)
                                : command == "convert" ? unsigned(kConvert)
                                : command == "check"   ? unsigned(kCheck)
                                                       : 0u;
    if (!commandBit) throw UsageError{"unknown command " + quoted(command, Quoting::Name)};
    checkCombination(given, commandBit);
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
    // A report that cannot be written is a failure, never a clean reel.
    if (command == "check") return afterOutput(runCheck(filter, {words.begin() + 1, words.end()}, check));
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
    endLinesWithLineFeeds();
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
