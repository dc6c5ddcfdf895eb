// Conversions of many files: the plan of every input and output name, made
// and checked before any work, and its run on the workers with progress,
// failures, a summary and a clean stop.
#include "cinhost/Batch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <unordered_map>

#include "cinhost/Failure.h"
#include "cinhost/Workers.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace fs = std::filesystem;

namespace {

const char *extensionOf(Kind kind)
{
    switch (kind) {
    case Kind::Cineon: return ".cin";
    case Kind::Png: return ".png";
    case Kind::Ppm: return ".ppm";
    default: return "";
    }
}

// Accepts both separators on every platform, as fileNameOf does.
bool endsWithSeparator(const std::string &name)
{
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The folder form: a name ending in a separator, or an existing folder for
// several inputs or with --to (without either, one input and an existing
// folder is the one-file form, refused as it always was).
bool isFolderTarget(const std::vector<std::string> &inputs, const std::string &output, const BatchOptions &options)
{
    // With the error code, a path that cannot be queried counts as no folder instead of throwing.
    std::error_code error;
    return endsWithSeparator(output) ||
           ((inputs.size() > 1 || options.to != Kind::Unknown) && fs::is_directory(output, error));
}

std::string fileNameOf(const std::string &path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Drops the folder and swaps the last extension: a/shot.0001.cin becomes shot.0001.png for Png. A
// leading dot does not start an extension, so .cin becomes .cin.png.
std::string withExtension(const std::string &path, Kind kind)
{
    std::string name = fileNameOf(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name + extensionOf(kind);
}

// Does not return: the checks below rely on the throw to end planning at the first problem.
void refuse(const std::string &message)
{
    throw BatchError{message, true};
}

void checkConversion(const std::string &in, const std::string &out)
{
    if (const std::string problem = conversionProblem(in, out); !problem.empty()) refuse(problem);
}

} // namespace

// Turns the arguments into a flat list of files, in argument order, with the frames of a pattern
// in place of it. One --frames list serves every pattern; without it, each pattern takes the
// frames found on disk. Plain names pass through without a look at the disk.
std::vector<InputFile> expandInputs(const std::vector<std::string> &inputs, const BatchOptions &options)
{
    std::vector<int64_t> listed;
    std::string problem;
    if (options.hasFrames && !parseFrameList(options.frames, listed, problem)) refuse(problem);
    std::vector<InputFile> files;
    bool anyPattern = false;
    for (const std::string &input : inputs) {
        if (!looksLikePattern(input)) {
            files.push_back({input, false});
            continue;
        }
        FramePattern pattern;
        if (!parseFramePattern(input, pattern, problem)) refuse(problem);
        anyPattern = true;
        const std::vector<int64_t> frames = options.hasFrames ? listed : framesOnDisk(pattern);
        if (frames.empty()) throw BatchError{"cinhost: " + input + ": no file matches the frame pattern", false};
        // Tested before the names of this pattern are built, so an oversized range is refused
        // without making a string for each frame.
        if (files.size() + frames.size() > kMostFrames)
            refuse(input + ": more than " + std::to_string(kMostFrames) + " files in one call");
        for (const int64_t frame : frames) files.push_back({frameName(pattern, frame), true, frame});
    }
    if (options.hasFrames && !anyPattern) refuse("--frames needs an input pattern (%d, %0Nd or #)");
    return files;
}

// Needs at least one input. Looking at the first input alone is enough for the pattern test,
// because several inputs already make a batch.
bool isBatch(const std::vector<std::string> &inputs, const std::string &output, const BatchOptions &options)
{
    return output == "-" || inputs.size() > 1 || options.hasFrames || looksLikePattern(output) ||
           looksLikePattern(inputs.front()) || isFolderTarget(inputs, output, options);
}

// Settles the form of the output first, then expands the inputs and gives each one its output
// name. It writes nothing to disk: a folder that must be made is only noted for runBatch, so a
// refused plan leaves no trace.
BatchPlan planBatch(const std::vector<std::string> &inputs, const std::string &output, const BatchOptions &options)
{
    BatchPlan plan;
    const bool outputPattern = output != "-" && looksLikePattern(output);
    const bool intoFolder = !outputPattern && output != "-" && isFolderTarget(inputs, output, options);
    FramePattern outPattern;
    std::string problem;
    if (outputPattern) {
        if (!parseFramePattern(output, outPattern, problem)) refuse(problem);
        if (inputs.size() != 1 || !looksLikePattern(inputs[0]))
            refuse(output + ": an output pattern takes one input pattern");
        if (options.to != Kind::Unknown && options.to != kindOf(output))
            refuse("--to does not match the extension of " + output);
    } else if (output == "-") {
        if (options.to != Kind::Png && options.to != Kind::Ppm) refuse("output - needs --to ppm or --to png");
        // A skipped frame is never marked as finished, so in a stream it would hold back every
        // frame after it; runBatch relies on this refusal.
        if (options.skipExisting) refuse("--skip-existing does not go with output -");
    } else if (intoFolder) {
        if (options.to == Kind::Unknown) refuse("writing into the folder " + output + " needs --to png, ppm or cin");
    } else if (inputs.size() > 1) {
        // This test comes before the next one so that the branches after it deal with exactly one
        // input.
        refuse("several inputs go into a folder: an existing one, or a name ending in /");
    } else if (looksLikePattern(inputs[0])) {
        refuse(output + ": the output of the pattern " + inputs[0] + " needs a frame field too (%d, %0Nd or #)");
    } else if (options.to != Kind::Unknown && options.to != kindOf(output)) {
        refuse("--to does not match the extension of " + output);
    }

    const std::vector<InputFile> files = expandInputs(inputs, options);
    // Maps each output name to the index of the input that writes it. For example, a/x.cin and
    // b/x.cin sent to out/ as PNG both give out/x.png, and the second is refused with both inputs
    // named.
    std::unordered_map<std::string, size_t> writers;
    for (const InputFile &file : files) {
        plan.sequence = plan.sequence || file.fromPattern;
        std::string out;
        if (outputPattern) {
            out = frameName(outPattern, file.frame);
        } else if (output == "-") {
            checkConversion(file.name, std::string("-") + extensionOf(options.to));
        } else if (intoFolder) {
            out = (fs::path(output) / withExtension(file.name, options.to)).string();
        } else {
            out = output;
        }
        if (!out.empty()) {
            checkConversion(file.name, out);
            const auto [where, added] = writers.emplace(out, plan.inputs.size());
            if (!added) refuse(plan.inputs[where->second] + " and " + file.name + " would both write " + out);
        }
        // Inputs and outputs grow together: index i means the same file in both, and is the frame
        // number used throughout the run.
        plan.inputs.push_back(file.name);
        plan.outputs.push_back(out);
    }
    plan.toStandardOutput = output == "-";
    // The folder that the outputs go to is made when it is new.
    std::error_code error;
    const fs::path folder = outputPattern ? fs::path(output).parent_path() : fs::path(output);
    // An empty parent path means the current folder, which needs no making. The one-file form
    // never asks for a folder.
    if ((outputPattern || intoFolder) && !folder.empty() && !fs::is_directory(folder, error))
        plan.folderToMake = folder.string();
    return plan;
}

namespace {

using Clock = std::chrono::steady_clock;

// A private folder for the frames of a stream, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::error_code error;
        const fs::path base = fs::temp_directory_path(error);
        std::random_device seed;
        std::mt19937_64 random(((uint64_t)seed() << 32) ^ seed());
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            char name[40];
            std::snprintf(name, sizeof name, "cinhost-%016llx", (unsigned long long)random());
            const fs::path candidate = base / name;
            // create_directory returns false for a name that already exists, so the folder is
            // never shared with another run; the loop then draws a new name, up to 100 times.
            if (fs::create_directory(candidate, error)) path_ = candidate.string();
        }
        if (path_.empty()) throw Failure{base.string(), "cannot make a temporary folder for the frames", RC_FILE_CREATE};
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        // The error code keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Rounds to the nearest second and prints h:mm:ss: 3725.6 becomes 3726, shown as 1:02:06.
std::string clockTime(double seconds)
{
    const long long whole = (long long)(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

// The run's counts and what it prints about them on standard error.
class Report {
public:
    Report(const BatchPlan &plan, const BatchOptions &options)
        : total_(plan.inputs.size()), unit_(plan.sequence ? "frames" : "files"), quiet_(options.progress == Progress::Quiet),
          terminal_(!quiet_ && standardErrorIsTerminal()),
          plain_(!terminal_ && options.progress == Progress::Always), start_(Clock::now())
    {
    }

    size_t converted = 0, failed = 0, skipped = 0;

    // Prints the error at once, even in quiet mode, after wiping the progress line so the two do
    // not mix. The frame index is kept for the names in the summary.
    void failure(size_t frame, const std::string &error)
    {
        ++failed;
        failedFrames_.push_back(frame);
        clearLine();
        std::fprintf(stderr, "%s\n", error.c_str());
    }

    void tick(bool force = false)
    {
        if (!terminal_ && !plain_) return;
        const Clock::time_point now = Clock::now();
        if (!force && now - lastShown_ < (terminal_ ? kTerminalEvery : kPlainEvery)) return;
        lastShown_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // Skipped files count as done but not as worked, so they do not inflate the rate. With 100
        // files, 20 skipped and 30 converted in 15 seconds, the rate is 2 per second and the 50
        // remaining show 0:00:25.
        const size_t worked = converted + failed, done = worked + skipped;
        const double rate = seconds > 0 ? worked / seconds : 0;
        std::string line = "cinhost: " + std::to_string(done) + " of " + std::to_string(total_) + " " + unit_ + ", " +
                           std::to_string(failed) + " failed";
        char figures[96];
        // Without a worked file the rate is zero and the time left could not be divided out, so
        // both are omitted.
        if (worked > 0) {
            std::snprintf(figures, sizeof figures, ", %.1f %s/s, %s left", rate, unit_,
                          clockTime((double)(total_ - done) / rate).c_str());
            line += figures;
        }
        if (terminal_) {
            // Returns to the line start and erases to its end, so a shorter text leaves no remains
            // of a longer one. No newline follows; shown_ tells clearLine that there is something
            // to wipe.
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
            shown_ = true;
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::fflush(stderr);
    }

    // The last line: the counts, the first few failed names and why the run
    // ended early, when it did.
    void summary(const BatchPlan &plan, const std::string &ending, bool always)
    {
        clearLine();
        if (quiet_ && !always) return;
        std::string line = "cinhost: " + std::string(always ? "interrupted: " : "") + "converted " +
                           std::to_string(converted) + " of " + std::to_string(total_) + " " + unit_;
        if (skipped) line += ", " + std::to_string(skipped) + " already there";
        if (failed) {
            // The first few in frame order, whatever order they failed in.
            std::sort(failedFrames_.begin(), failedFrames_.end());
            line += "; " + std::to_string(failed) + " failed: ";
            const size_t shown = std::min(failed, kNamesShown);
            for (size_t i = 0; i < shown; ++i) line += (i ? ", " : "") + plan.inputs[failedFrames_[i]];
            if (failed > shown) line += " and " + std::to_string(failed - shown) + " more";
        }
        // What is left was never started or was stopped midway, since neither case raises a count.
        const size_t notDone = total_ - converted - failed - skipped;
        if (notDone) line += "; " + std::to_string(notDone) + " not done" + ending;
        std::fprintf(stderr, "%s\n", line.c_str());
    }

private:
    void clearLine()
    {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

    static constexpr size_t kNamesShown = 4;
    static constexpr Clock::duration kTerminalEvery = std::chrono::milliseconds(200);
    static constexpr Clock::duration kPlainEvery = std::chrono::milliseconds(500);
    size_t total_;
    const char *unit_;
    // The order of declaration matters: members are initialised in it, and terminal_ reads quiet_
    // while plain_ reads terminal_.
    bool quiet_, terminal_, plain_;
    bool shown_ = false;
    Clock::time_point start_, lastShown_{};
    std::vector<size_t> failedFrames_;
};

// Copies a finished frame to standard output; false when it cannot.
bool copyToStandardOutput(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::vector<char> buffer(size_t(1) << 20);
    bool ok = true;
    for (size_t got; ok && (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;)
        ok = std::fwrite(buffer.data(), 1, got, stdout) == got;
    // fread returns 0 both at the end and on an error, so ferror tells them apart. The flush makes
    // a closed pipe show up with this frame rather than a later one.
    ok = ok && !std::ferror(file) && std::fflush(stdout) == 0;
    std::fclose(file);
    return ok;
}

} // namespace

// Returns 0 when nothing failed, 1 when a file failed or the stream broke, and 128 plus the signal
// number when interrupted. Trouble with the output or temporary folder throws a Failure before any
// conversion starts.
int runBatch(Filter &filter, const BatchPlan &plan, const BatchOptions &options)
{
    const size_t total = plan.inputs.size();
    if (!plan.folderToMake.empty()) {
        std::error_code error;
        fs::create_directories(plan.folderToMake, error);
        // The return value is no guide here, as it is also false for a folder that already exists.
        if (error) throw Failure{plan.folderToMake, "cannot make the folder: " + error.message(), RC_FILE_CREATE};
    }
    std::unique_ptr<ScratchFolder> scratch;
    if (plan.toStandardOutput) {
        scratch = std::make_unique<ScratchFolder>();
        makeStandardOutputBinary();
    }
    // No more workers than files, and at least one: 8 processors and 3 files give 3.
    const unsigned jobs = (unsigned)std::max<size_t>(1, std::min<size_t>(options.jobs ? options.jobs : processorCount(), total));
    // Stream frames are named by index in the temporary folder, so inputs with equal names cannot
    // collide.
    auto outputOf = [&](size_t i) {
        return scratch ? (fs::path(scratch->path()) / (std::to_string(i) + extensionOf(options.to))).string()
                       : plan.outputs[i];
    };

    Report report(plan, options);
    size_t started = 0, emitted = 0;
    // stopping only keeps next from handing out frames; those already under way still report to
    // done.
    bool stopping = false, failedFast = false, streamBroken = false;
    std::vector<char> finished(scratch ? total : 0, 0);  // 1 converted, 2 failed
    // Frames go to the stream in order: each as soon as those before it are
    // through, and no frame starts more than two per worker ahead of it.
    auto emit = [&] {
        // If frame 2 finishes first it waits; once frames 0 and 1 are through, it follows in the
        // same call.
        while (emitted < total && finished[emitted]) {
            const std::string path = outputOf(emitted);
            // A failed frame is passed over and the stream goes on without it. After a write
            // error, nothing more is copied but the files are still removed.
            if (finished[emitted] == 1 && !streamBroken && !copyToStandardOutput(path)) {
                streamBroken = stopping = true;
                std::fprintf(stderr, "cinhost: standard output: cannot write the frames (was the pipe closed?)\n");
            }
            std::error_code ignored;
            fs::remove(path, ignored);
            ++emitted;
        }
    };

    FrameWork work;
    // False means that there is nothing to hand out now. In a stream that can change, once emit
    // has moved on.
    work.next = [&](size_t &frame) {
        while (!stopping && started < total) {
            // With 4 workers and frame 10 the oldest not yet through, frames up to 17 may start.
            // This bounds the frames waiting in the temporary folder.
            if (scratch && started >= emitted + 2 * (size_t)jobs) return false;
            const size_t i = started++;
            std::error_code error;
            // Looked up when the frame's turn comes, not in the plan, so a file that appeared
            // during the run is skipped too.
            if (options.skipExisting && fs::exists(plan.outputs[i], error)) {
                ++report.skipped;
                continue;
            }
            frame = i;
            return true;
        }
        return false;
    };
    // An empty string means success. Exceptions become text here, so that one bad file counts as a
    // failure and does not end the run.
    work.convert = [&](size_t i) -> std::string {
        try {
            convertFile(filter, plan.inputs[i], outputOf(i), options.convert);
            return std::string();
        } catch (const Failure &failure) {
            return describe(failure);
        } catch (const std::exception &error) {
            return "cinhost: " + plan.inputs[i] + ": " + error.what();
        }
    };
    work.done = [&](size_t i, const FrameResult &result) {
        // A stopped frame is neither converted nor failed, so the summary lists it as not done.
        if (result.outcome == FrameResult::Stopped) return;
        if (result.outcome == FrameResult::Converted) {
            ++report.converted;
        } else {
            report.failure(i, result.outcome == FrameResult::Failed
                                               ? result.error
                                               : "cinhost: " + plan.inputs[i] +
                                                     ": the worker converting it ended (" + result.error + ")");
            if (options.failFast) stopping = failedFast = true;
        }
        if (scratch) {
            // Must be set before emit, which stops at the first frame still at 0.
            finished[i] = result.outcome == FrameResult::Converted ? 1 : 2;
            emit();
        }
    };
    work.tick = [&] { report.tick(); };
    // More frequent than the report prints; tick itself holds back to every 200 or 500
    // milliseconds.
    work.tickMilliseconds = 100;

    // Forced, so that the line with zero done appears at once.
    report.tick(true);
    const int stopSignal = runFrames(jobs, work);
    if (stopSignal) {
        report.summary(plan, " (a rerun with --skip-existing converts the rest)", true);
        // The shell's convention for a process ended by a signal: an interrupt, signal 2, gives
        // 130.
        return 128 + stopSignal;
    }
    report.summary(plan, failedFast ? ", stopped at the first failure" : "", false);
    return report.failed || streamBroken ? 1 : 0;
}

} // namespace cinhost
