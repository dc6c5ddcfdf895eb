// The run of a batch: its frames handed to the workers, the stream to
// standard output in frame order, and a clean stop.
#include "cinhost/batch/Batch.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_map>

#include "cinhost/batch/Progress.h"
#include "cinhost/batch/Workers.h"
#include "cinhost/files/OutputFile.h"
#include "cinhost/messages/Failure.h"
#include "cinhost/messages/Quoted.h"
#include "cinhost/images/ImageSize.h"
#include "cinhost/platform/Limits.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace fs = std::filesystem;

namespace {

// A private folder for the frames of a stream (only its user may enter it),
// removed with everything in it.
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
            if (makePrivateFolder(candidate.string())) path_ = candidate.string();
        }
        if (path_.empty())
            throw Failure{base.string(), "cannot make a private temporary folder for the frames", RC_FILE_CREATE};
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        fs::remove_all(filePath(path_), ignored);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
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
    ok = ok && !std::ferror(file) && std::fflush(stdout) == 0;
    std::fclose(file);
    return ok;
}

// The name of a stop signal, by its number (the same on every platform).
std::string stopSignalName(int signal)
{
    switch (signal) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 15: return "SIGTERM";
    }
    return "signal " + std::to_string(signal);
}

// What the summary of an interrupted run says to do next: the stream's
// frames go out in order, so the rest are those from the first not sent.
std::string rerunAdvice(const BatchPlan &plan, size_t firstNotSent)
{
    if (!plan.toStandardOutput) return " (a rerun with --skip-existing converts the rest)";
    if (firstNotSent >= plan.inputs.size()) return std::string();
    if (!plan.frames.empty()) {
        const std::vector<int64_t> rest(plan.frames.begin() + (std::ptrdiff_t)firstNotSent, plan.frames.end());
        return " (a rerun with --frames " + frameListText(rest) + " sends the rest)";
    }
    return " (the rest begin with " + quoted(plan.inputs[firstNotSent], Quoting::Name) + ")";
}

// One frame converted: its one-line error, or none.
FrameAnswer convertFrame(Filter &filter, const std::string &in, const std::string &out, const ConvertOptions &options)
{
    try {
        convertFile(filter, in, out, options);
        return {};
    } catch (const Failure &failure) {
        return {describe(failure), {}};
    } catch (const std::exception &error) {
        return {"cinhost: " + quoted(in, Quoting::Name) + ": " + quoted(error.what(), Quoting::Name), {}};
    }
}

// A conversion's request: the input and the output name.
FrameTask conversionTask(Filter &filter, const ConvertOptions &options)
{
    return [&filter, options](const std::vector<std::string> &words) {
        if (words.size() != 2) return FrameAnswer{"cinhost: a worker got a request it cannot read", {}};
        killedForTests(words[0]);
        return convertFrame(filter, words[0], words[1], options);
    };
}

const char kConvertTask[] = "convert";

std::string exactText(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

FrameTask failingTask(const std::string &error)
{
    return [error](const std::vector<std::string> &) { return FrameAnswer{error, {}}; };
}

} // namespace

unsigned threadsPerConversion(unsigned conversions)
{
    return std::max(1u, processorCount() / std::max(1u, conversions));
}

uint64_t memoryBudget()
{
    return availableMemory();
}

void killedForTests(const std::string &input)
{
#ifdef SIGKILL
    const char *once = std::getenv("CINHOST_TEST_KILL_ONCE");
    const char *named = std::getenv("CINHOST_TEST_KILL_INPUT");
    if ((once && *once && std::remove(once) == 0) || (named && *named && input.find(named) != std::string::npos))
        std::raise(SIGKILL);
#else
    (void)input;
#endif
}

std::string memoryLimitWords(uint64_t budget)
{
    const ControlGroupLimits &limits = controlGroupLimits();
    if (limits.memoryLimit) return "the memory limit of " + memoryText(limits.memoryLimit) + " (" + limits.memoryFrom + ")";
    return "the " + memoryText(budget) + " of memory available";
}

std::vector<std::string> setupWords(const TaskSetup &setup)
{
    const LogCurve curve = setup.log.value_or(LogCurve());
    std::vector<std::string> words{setup.kind, setup.modulePath, setup.log ? "log" : "-", exactText(curve.black),
                                   exactText(curve.white), exactText(curve.filmGamma)};
    words.insert(words.end(), setup.words.begin(), setup.words.end());
    return words;
}

FrameTask taskFromSetup(const std::vector<std::string> &words, const std::string &kind, const SetupTaskMaker &make)
{
    if (words.size() < 6 || words[0] != kind) return FrameTask();
    TaskSetup setup{words[0], words[1], std::nullopt, {words.begin() + 6, words.end()}};
    if (words[2] == "log") {
        LogCurve curve;
        curve.black = std::strtod(words[3].c_str(), nullptr);
        curve.white = std::strtod(words[4].c_str(), nullptr);
        curve.filmGamma = std::strtod(words[5].c_str(), nullptr);
        setup.log = curve;
    }
    try {
        return make(std::make_shared<Filter>(setup.modulePath), setup);
    } catch (const Failure &failure) {
        return failingTask(describe(failure));
    }
}

FrameTask conversionTaskFromSetup(const std::vector<std::string> &words)
{
    return taskFromSetup(words, kConvertTask, [](std::shared_ptr<Filter> filter, const TaskSetup &setup) {
        ConvertOptions options;
        options.log = setup.log;
        // The memory budget, the PNG compression and the threads a frame may
        // use, as the batch set them in its setup words (runBatch).
        if (setup.words.size() == 3) {
            options.memoryBudget = std::strtoull(setup.words[0].c_str(), nullptr, 10);
            options.png.compression = pngCompressionNamed(setup.words[1]).value_or(PngCompression::Default);
            options.png.threads = (unsigned)std::max(1ul, std::strtoul(setup.words[2].c_str(), nullptr, 10));
        }
        // The task keeps the module it loaded for as long as it serves.
        return FrameTask([filter, task = conversionTask(*filter, options)](const std::vector<std::string> &request) {
            return task(request);
        });
    });
}

int runBatch(Filter &filter, const BatchPlan &plan, const BatchOptions &options)
{
    const size_t total = plan.inputs.size();
    if (!plan.folderToMake.empty()) {
        std::error_code error;
        fs::create_directories(filePath(plan.folderToMake), error);
        if (error) throw Failure{plan.folderToMake, "cannot make the folder: " + error.message(), RC_FILE_CREATE};
    }
    std::unique_ptr<ScratchFolder> scratch;
    if (plan.toStandardOutput) {
        scratch = std::make_unique<ScratchFolder>();
        makeStandardOutputBinary();
    }
    const unsigned wanted = (unsigned)std::max<size_t>(1, std::min<size_t>(options.jobs ? options.jobs : processorCount(), total));
    std::string limitedBy;
    const unsigned jobs = workersTheLimitsAllow(wanted, limitedBy);
    // However many frames run at once, together they stay within the
    // processors; a frame starts when its memory fits in what those
    // running leave (admission below).
    ConvertOptions convert = options.convert;
    convert.memoryBudget = memoryBudget();
    convert.png.threads = threadsPerConversion(jobs);
    const uint64_t budget = convert.memoryBudget;
    // What SIGKILL, a crash or a power loss left of an earlier run.
    if (!scratch) removeStaleTemporaries(plan.outputs);
    auto outputOf = [&](size_t i) {
        return scratch ? (filePath(scratch->path()) / (std::to_string(i) + extensionOf(options.to))).string()
                       : plan.outputs[i];
    };

    Report report(plan, options);
    if (jobs < wanted)
        report.note("cinhost: " + std::to_string(jobs) + (jobs == 1 ? " job" : " jobs") + " at once, not " +
                    std::to_string(wanted) + ": " + limitedBy);
    size_t started = 0, emitted = 0;
    // Of the stream: the frames that reached standard output whole, and,
    // once it cannot be written, the first that did not.
    size_t delivered = 0, firstNotSent = total;
    std::unordered_map<size_t, Wholeness> redoing;  // outputs there but not whole, by frame
    bool stopping = false, failedFast = false, streamBroken = false;
    std::vector<char> finished(scratch ? total : 0, 0);  // 1 converted, 2 failed
    // Frames go to the stream in order: each as soon as those before it are
    // through, and no frame starts more than two per worker ahead of it.
    auto emit = [&] {
        while (emitted < total && finished[emitted]) {
            const std::string path = outputOf(emitted);
            if (finished[emitted] == 1 && !streamBroken) {
                if (copyToStandardOutput(path)) {
                    ++delivered;
                } else {
                    streamBroken = stopping = true;
                    firstNotSent = emitted;
                    std::fprintf(stderr, "cinhost: standard output: cannot write the frames (was the pipe closed?)\n");
                }
            }
            std::error_code ignored;
            fs::remove(filePath(path), ignored);
            ++emitted;
        }
    };

    auto failed = [&](size_t i, const std::string &line) {
        report.failure(i, line);
        if (options.failFast) stopping = failedFast = true;
        if (scratch) {
            finished[i] = 2;
            emit();
        }
    };

    // Admission by memory: the frames running hold their estimates; the
    // next starts when its own fits in what they leave, else it waits for
    // one of them to finish. One that does not fit even alone fails with
    // the figures. A frame whose worker was killed (SIGKILL, as the kernel
    // kills at a memory limit) is tried once more, alone.
    std::unordered_map<size_t, uint64_t> running;  // estimates of the frames in progress, by frame
    uint64_t held = 0;
    std::vector<char> killedOnce(total, 0);
    std::optional<size_t> retryAlone;  // waits for the others to finish
    bool alone = false;                // the retried frame runs, and nothing else
    bool examined = false;             // the frame at `started` passed the skip check
    auto admit = [&](size_t i, uint64_t need, size_t &frame) {
        running[i] = need;
        held += need;
        frame = i;
        return true;
    };
    FrameWork work;
    work.next = [&](size_t &frame) {
        if (stopping || alone) return false;
        if (retryAlone) {
            if (!running.empty()) return false;
            alone = true;
            const size_t i = *retryAlone;
            retryAlone.reset();
            return admit(i, 0, frame);
        }
        while (!stopping && started < total) {
            if (scratch && started >= emitted + 2 * (size_t)jobs) return false;
            const size_t i = started;
            if (options.skipExisting && !examined) {
                const ExistingOutput existing = examineExistingOutput(plan.outputs[i]);
                if (existing.verdict == ExistingOutput::Whole) {
                    ++report.skipped;
                    ++started;
                    continue;
                }
                if (existing.verdict == ExistingOutput::NotWhole) redoing.emplace(i, existing.why);
                examined = true;
            }
            const uint64_t need = budget ? conversionMemory(plan.inputs[i], outputOf(i), convert) : 0;
            if (need > budget) {
                ++started;
                examined = false;
                redoing.erase(i);
                failed(i, describe(memoryOverBudget(plan.inputs[i], need, budget)));
                continue;
            }
            if (!running.empty() && held + need > budget) return false;
            ++started;
            examined = false;
            return admit(i, need, frame);
        }
        return false;
    };
    work.request = [&](size_t i) {
        report.started(i);
        return std::vector<std::string>{plan.inputs[i], outputOf(i)};
    };
    work.task = conversionTask(filter, convert);
    // A worker started afresh gets the budget, the compression and its
    // threads as the conversion's own words.
    work.setup = setupWords({kConvertTask, filter.modulePath(), convert.log,
                             {std::to_string(convert.memoryBudget), pngCompressionName(convert.png.compression),
                              std::to_string(convert.png.threads)}});
    // The outputs of frames whose workers were given up or died: their
    // temporary files may still be there.
    std::vector<std::string> abandoned;
    work.done = [&](size_t i, const FrameResult &result) {
        if (const auto at = running.find(i); at != running.end()) {
            held -= at->second;
            running.erase(at);
        }
        report.ended(i);
        if (!scratch && (result.outcome == FrameResult::Stopped || result.outcome == FrameResult::Crashed))
            abandoned.push_back(plan.outputs[i]);
        const bool wasAlone = alone;
        alone = false;
        const bool killed = result.outcome == FrameResult::Crashed && result.error.rfind("signal 9,", 0) == 0;
        if (killed && !killedOnce[i] && !stopping) {
            killedOnce[i] = 1;
            retryAlone = i;
            report.note("cinhost: " + quoted(plan.inputs[i], Quoting::Name) + ": the worker converting it was killed (" +
                        result.error + "); it is tried again alone");
            return;
        }
        if (killed && killedOnce[i]) {
            redoing.erase(i);
            failed(i, describe(Failure{plan.inputs[i],
                                       "the worker converting it was killed (" + result.error + ") again" +
                                           (wasAlone ? " when it ran alone" : "") + ": it needs more memory than " +
                                           memoryLimitWords(budget) + " allows",
                                       RC_NO_MEMORY}));
            return;
        }
        if (result.outcome == FrameResult::Stopped) {
            report.stopped(i);
            return;
        }
        const auto redone = redoing.find(i);
        if (redone != redoing.end()) {
            if (result.outcome == FrameResult::Succeeded) report.redone(redone->second);
            redoing.erase(redone);
        }
        if (result.outcome == FrameResult::Succeeded) {
            ++report.converted;
        } else {
            report.failure(i, result.outcome == FrameResult::Failed
                                               ? result.error
                                               : "cinhost: " + quoted(plan.inputs[i], Quoting::Name) +
                                                     ": the worker converting it ended (" + result.error + ")");
            if (options.failFast) stopping = failedFast = true;
        }
        if (scratch) {
            finished[i] = result.outcome == FrameResult::Succeeded ? 1 : 2;
            emit();
        }
    };
    work.tick = [&] { report.tick(); };
    work.tickMilliseconds = 100;
    work.shortOfWorkers = [&](const std::string &line) { report.note(line); };
    work.stopping = [&](int signal, size_t inProgress, int seconds) {
        std::string line = "cinhost: " + stopSignalName(signal) + ": no more frames are started";
        if (inProgress)
            line += "; " + std::to_string(inProgress) + (inProgress == 1 ? " frame" : " frames") + " in progress " +
                    (inProgress == 1 ? "has " : "have ") + std::to_string(seconds) +
                    " s to finish (a second signal stops them now)";
        report.note(line, true);
    };

    report.tick(true);
    const int stopSignal = runFrames(jobs, work);
    // Every worker has ended by now: a temporary file of an abandoned frame
    // is held by no one (a worker stopped outright, or killed, removes none).
    if (!abandoned.empty()) removeStaleTemporaries(abandoned);
    if (stopSignal) {
        report.summary(plan, rerunAdvice(plan, emitted), true);
        return 128 + stopSignal;
    }
    if (streamBroken) {
        // Frames converted ahead of the reader never reached it: the
        // summary counts those delivered and names the frames to send again.
        report.converted = delivered;
        report.summary(plan, rerunAdvice(plan, firstNotSent), false);
        return 1;
    }
    report.summary(plan, failedFast ? ", stopped at the first failure" : "", false);
    return report.failed ? 1 : 0;
}

} // namespace cinhost
