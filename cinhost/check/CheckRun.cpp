// The run of check: the reel planned from its pattern or files, each frame
// examined once on the workers, the reel's own problems found over all of
// them, then the report and the pictures.
#include "cinhost/check/Check.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "cinhost/batch/Batch.h"
#include "cinhost/batch/Progress.h"
#include "cinhost/batch/Workers.h"
#include "cinhost/check/CheckReport.h"
#include "cinhost/check/ExamineFrame.h"
#include "cinhost/convert/Convert.h"
#include "cinhost/files/OutputFile.h"
#include "cinhost/images/ImageSize.h"
#include "cinhost/messages/Quoted.h"
#include "cinhost/pictures/Pictures.h"
#include "cinhost/platform/Platform.h"

namespace cinhost {
namespace {

// Takes a check from its inputs to its exit status. The reel is planned as one vector of places,
// and the indexes of those with a file to examine are handed to the workers; each answer is stored
// by its index, so the order of arrival does not matter. Once the run ends without a stop signal,
// the problems of the reel as a whole are sought, then the report is printed and the pictures are
// written. The examining task is built here or, in a worker started afresh, from setup words, so
// both ends must agree on those words. Usage errors are thrown before any worker starts.
void refuse(const std::string &message)
{
    throw BatchError{message, true};
}

// The places of the reel in frame order: the frames of the pattern (those
// of --frames, or every number from the first frame on disk to the last,
// those without a file missing), or the files as listed, numbered from 1.
std::vector<ReelFrame> planReel(const std::vector<std::string> &inputs, const CheckOptions &options)
{
    // Needs at least one input, which runCheck makes sure of before it calls.
    const bool pattern = looksLikePattern(inputs.front());
    // Past this check a pattern is the only input, so the first input alone tells which kind of
    // reel this is.
    if (inputs.size() > 1 && std::any_of(inputs.begin(), inputs.end(), looksLikePattern))
        refuse("check takes one frame pattern, or a list of files");
    BatchOptions expand;
    expand.hasFrames = options.hasFrames;
    expand.frames = options.frames;
    const std::vector<InputFile> files = expandInputs(inputs, expand);
    std::vector<ReelFrame> reel;
    if (!pattern) {
        for (size_t i = 0; i < files.size(); ++i) reel.push_back({(int64_t)i + 1, files[i].name, false, {}});
        return reel;
    }
    // Frames chosen with --frames are not compared with the disk here: each is queued, and its
    // examination is told through absentIsMissing that it came from a pattern.
    if (options.hasFrames) {
        for (const InputFile &file : files) reel.push_back({file.frame, file.name, false, {}});
        return reel;
    }
    FramePattern parsed;
    std::string problem;
    parseFramePattern(inputs.front(), parsed, problem);
    const int64_t first = files.front().frame, last = files.back().frame;
    // The difference is one less than the number of frames, hence >=. Were the limit 100, frames 1
    // to 100 would differ by 99 and pass, and 1 to 101 would be refused. This comes before the
    // loop, which makes a place for every number.
    if ((uint64_t)(last - first) >= kMostFrames)
        throw BatchError{"cinhost: " + quoted(inputs.front(), Quoting::Name) + ": frames " + std::to_string(first) + " to " +
                             std::to_string(last) + " are more than " + std::to_string(kMostFrames) +
                             " to check; choose them with --frames",
                         false};
    // Walks the files beside the numbers, which needs them in ascending order without repeats.
    // With files 1001 and 1003, 1001 matches, 1002 is marked missing while `next` stays on 1003,
    // then 1003 matches. The last number is the last file's, so `next` passes the end only as the
    // loop finishes.
    size_t next = 0;
    for (int64_t frame = first; frame <= last; ++frame) {
        ReelFrame place{frame, frameName(parsed, frame), false, {}};
        if (files[next].frame == frame)
            ++next;
        else
            place.findings.problems.push_back({ProblemKind::Missing, "no such file", 0});
        reel.push_back(std::move(place));
    }
    return reel;
}

// A picture that is a frame of the reel under another name (a symbolic or
// hard link) would replace that frame: refused before any work.
void checkNotAFrame(const std::string &picture, const std::vector<ReelFrame> &reel)
{
    std::error_code error;
    const std::filesystem::path target = filePath(picture);
    if (!std::filesystem::exists(target, error)) return;
    for (const ReelFrame &place : reel) {
        if (place.findings.has(ProblemKind::Missing)) continue;
        if (std::filesystem::equivalent(target, filePath(place.file), error))
            throw Failure{picture, "is the frame " + quoted(place.file, Quoting::Name) +
                                       " of the reel itself; choose another picture",
                          RC_FILE_CREATE};
    }
}

// The frame's findings from its worker's answer; a frame whose worker
// failed or died is unreadable.
void takeAnswer(const FrameResult &result, FrameFindings &findings)
{
    if (result.outcome == FrameResult::Succeeded && decodeFindings(result.data, findings)) return;
    // Clears whatever a decoding that failed halfway may have filled in.
    findings = FrameFindings();
    // An empty error covers a worker that reported success but whose findings did not decode.
    std::string why = result.outcome == FrameResult::Crashed ? "the worker checking it ended (" + result.error + ")"
                      : result.error.empty()                 ? "the worker's answer is incomplete"
                                                             : result.error;
    // Drops the nine characters of the program's prefix, as the reason becomes the detail inside a
    // report line.
    if (why.rfind("cinhost: ", 0) == 0) why.erase(0, 9);
    findings.problems.push_back({ProblemKind::Unreadable, why, 0});
}

// The first word of the setup, written by runCheck and matched in checkTaskFromSetup.
const char kCheckTask[] = "check";
// The first goes once in the setup, the second with each request; another word in their place,
// such as "files" or "-", means no.
const char kFromPattern[] = "pattern", kOnSheet[] = "sheet";

// A check's request: the file, and whether it goes on the contact sheet.
FrameTask examineTask(Filter &filter, bool fromPattern, const std::optional<LogCurve> &log)
{
    const std::optional<LogTables> tables = log ? std::optional<LogTables>(makeLogTables(*log)) : std::nullopt;
    return [&filter, fromPattern, tables](const std::vector<std::string> &words) -> FrameAnswer {
        if (words.size() != 2) return {"cinhost: a worker got a request it cannot read", {}};
        killedForTests(words[0]);
        ExamineOptions examine;
        examine.absentIsMissing = fromPattern;
        examine.thumbnail = words[1] == kOnSheet;
        examine.display = tables ? &tables->toSrgb : nullptr;
        try {
            return {{}, encodeFindings(examineFrame(filter, words[0], examine))};
        } catch (const std::exception &error) {
            return {error.what(), {}};
        }
    };
}

} // namespace

FrameTask checkTaskFromSetup(const std::vector<std::string> &words)
{
    return taskFromSetup(words, kCheckTask, [](std::shared_ptr<Filter> filter, const TaskSetup &setup) {
        const bool fromPattern = setup.words.size() == 1 && setup.words[0] == kFromPattern;
        // The task keeps the module it loaded for as long as it serves.
        return FrameTask([filter, task = examineTask(*filter, fromPattern, setup.log)](
                             const std::vector<std::string> &request) { return task(request); });
    });
}

int runCheck(Filter &filter, const std::vector<std::string> &inputs, const CheckOptions &options)
{
    if (inputs.empty()) refuse("check takes a frame pattern or files");
    std::vector<ReelFrame> reel = planReel(inputs, options);
    const bool fromPattern = looksLikePattern(inputs.front());
    if (!options.sheet.empty()) {
        checkPicturesSupported(options.sheet);
        const size_t cells = (reel.size() + options.sheetEvery - 1) / options.sheetEvery;
        if (cells > kMostSheetCells)
            refuse("a contact sheet holds at most " + std::to_string(kMostSheetCells) + " frames; this reel has " +
                   std::to_string(reel.size()) + ": add --sheet-every " +
                   std::to_string((reel.size() + kMostSheetCells - 1) / kMostSheetCells));
        for (size_t i = 0; i < reel.size(); i += options.sheetEvery) reel[i].onSheet = true;
    }
    if (!options.plot.empty()) checkPicturesSupported(options.plot);
    for (const std::string *picture : {&options.sheet, &options.plot})
        if (!picture->empty()) {
            checkNotAFrame(*picture, reel);
            // A picture that cannot be written (no such folder, one that
            // takes no new files, a target the user may not write) fails
            // now, not after the whole reel has been read: a new file is
            // made where it will go, and dropped.
            OutputFile probe(*picture);
        }

    std::vector<size_t> queue; // the places that have a file to examine
    for (size_t i = 0; i < reel.size(); ++i)
        if (!reel[i].findings.has(ProblemKind::Missing)) queue.push_back(i);
    BatchPlan counted;
    counted.inputs.resize(queue.size());
    counted.sequence = fromPattern;
    BatchOptions shown;
    shown.progress = options.progress;
    Report progress(counted, shown);

    // Admission by memory, as a batch of conversions has it: a frame's
    // load holds the module's buffers and a row, as a conversion to PPM
    // does; the next frame starts when that fits in what the frames
    // running leave. One that does not fit even alone is unreadable, and
    // one whose worker is killed (SIGKILL) is tried again once, alone.
    const uint64_t budget = memoryBudget();
    std::unordered_map<size_t, uint64_t> holding;  // by place
    uint64_t held = 0;
    std::vector<char> killedOnce(reel.size(), 0);
    std::optional<size_t> retryAlone;
    bool alone = false;
    size_t started = 0;
    FrameWork work;
    work.next = [&](size_t &place) {
        if (alone) return false;
        if (retryAlone) {
            if (!holding.empty()) return false;
            place = *retryAlone;
            retryAlone.reset();
            alone = true;
            holding[place] = 0;
            return true;
        }
        while (started < queue.size()) {
            const size_t at = queue[started];
            const uint64_t need = budget ? conversionMemory(reel[at].file, "frame.ppm", ConvertOptions()) : 0;
            if (need > budget) {
                ++started;
                const Failure over = memoryOverBudget(reel[at].file, need, budget, "check");
                reel[at].findings.problems.push_back({ProblemKind::Unreadable, describeTrouble(over), over.code});
                ++progress.failed;
                continue;
            }
            if (!holding.empty() && held + need > budget) return false;
            ++started;
            holding[at] = need;
            held += need;
            place = at;
            return true;
        }
        return false;
    };
    work.request = [&](size_t place) {
        return std::vector<std::string>{reel[place].file, reel[place].onSheet ? kOnSheet : "-"};
    };
    work.task = examineTask(filter, fromPattern, options.log);
    work.setup = setupWords({kCheckTask, filter.modulePath(), options.log, {fromPattern ? kFromPattern : "files"}});
    work.done = [&](size_t place, const FrameResult &result) {
        if (const auto at = holding.find(place); at != holding.end()) {
            held -= at->second;
            holding.erase(at);
        }
        alone = false;
        const bool killed = result.outcome == FrameResult::Crashed && result.error.rfind("signal 9,", 0) == 0;
        if (killed && !killedOnce[place]) {
            killedOnce[place] = 1;
            retryAlone = place;
            return;
        }
        if (result.outcome == FrameResult::Stopped) return;
        FrameFindings &findings = reel[place].findings;
        takeAnswer(result, findings);
        if (killed)
            findings.problems.back() = {ProblemKind::Unreadable,
                                        describeTrouble(Failure{reel[place].file,
                                                                "the worker checking it was killed (" + result.error +
                                                                    ") again when it ran alone: it needs more memory "
                                                                    "than " + memoryLimitWords(budget) + " allows",
                                                                RC_NO_MEMORY}),
                                        RC_NO_MEMORY};
        // Frames that could not be measured count as failed on the progress line.
        if (findings.has(ProblemKind::Unreadable) || findings.has(ProblemKind::CutShort))
            ++progress.failed;
        else
            ++progress.converted;
    };
    work.tick = [&] { progress.tick(); };
    work.tickMilliseconds = 100;

    progress.tick(true);
    const unsigned jobs =
        (unsigned)std::max<size_t>(1, std::min<size_t>(options.jobs ? options.jobs : processorCount(), queue.size()));
    const int stopSignal = runFrames(jobs, work);
    progress.clearLine();
    if (stopSignal) {
        std::fprintf(stderr, "cinhost: interrupted: checked %zu of %zu frames\n", progress.converted + progress.failed,
                     queue.size());
        return 128 + stopSignal;
    }

    findReelProblems(reel, options.exposureThreshold);
    ReelTitle title;
    if (fromPattern) title.input = inputs.front();
    title.files = reel.size();
    title.displayValues = options.log.has_value();
    printReelReport(reel, title, options.json);
    if (!options.sheet.empty()) writeReelSheet(options.sheet, reel, title, options.sheetEvery);
    if (!options.plot.empty()) writeReelPlot(options.plot, reel, title);
    return std::any_of(reel.begin(), reel.end(), [](const ReelFrame &place) { return place.findings.hasProblem(); })
               ? 1
               : 0;
}

} // namespace cinhost
