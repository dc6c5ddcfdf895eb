// Conversions of many files: frame sequences (IN and OUT patterns), several
// inputs into a folder, and frames streamed to standard output, run on
// worker processes with a progress line, a summary and a clean stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cinhost/convert/Convert.h"
#include "cinhost/convert/Filter.h"
#include "cinhost/batch/FramePattern.h"
#include "cinhost/batch/Workers.h"
#include "cinhost/images/WholeFile.h"

namespace cinhost {

enum class Progress { Auto, Always, Quiet };

struct BatchOptions {
    bool hasFrames = false;
    std::string frames;        // --frames LIST
    bool hasChunk = false;
    std::string chunk;         // --chunk K/N
    Kind to = Kind::Unknown;   // --to
    unsigned jobs = 0;         // -j; 0: one per processor
    Progress progress = Progress::Auto;
    bool failFast = false;
    bool skipExisting = false;
    ConvertOptions convert;    // passed to every frame unchanged
};

// Why a batch cannot run, found before any work: a usage error (exit 2) or
// a plain failure such as a pattern that no file matches (exit 1).
struct BatchError {
    std::string message;
    bool usage;
};

// The files that the inputs name: each pattern expanded to the frames of
// --frames, or to its frames on disk, and of those the chunk of --chunk.
// Throws a BatchError.
struct InputFile {
    std::string name;
    bool fromPattern = false;
    int64_t frame = 0;  // of a file from a pattern
};
std::vector<InputFile> expandInputs(const std::vector<std::string> &inputs, const BatchOptions &options);

// True when IN... OUT is more than today's one file into one file: a
// pattern, several inputs, a folder or standard output.
bool isBatch(const std::vector<std::string> &inputs, const std::string &output, const BatchOptions &options);

// Everything a batch does, planned before any work: each input and output
// name. Throws a BatchError.
struct BatchPlan {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;  // empty names for standard output
    bool toStandardOutput = false;
    bool sequence = false;             // frames of a pattern, not a list of files
    std::vector<int64_t> frames;       // each input's frame, when all are of one pattern
    std::string folderToMake;          // the output folder, when it is new
};
BatchPlan planBatch(const std::vector<std::string> &inputs, const std::string &output, const BatchOptions &options);

// What --skip-existing finds at an output name: nothing, or a whole file
// (left as it is), or a regular file that is not whole (converted again;
// `why` says how it falls short), or something else, such as a folder or a
// FIFO (converted as without the option, which fails that frame).
struct ExistingOutput {
    enum Verdict { Missing, Whole, NotWhole, NotAFile } verdict = Missing;
    Wholeness why = Wholeness::Whole;
};
ExistingOutput examineExistingOutput(const std::string &path);

// The threads that each conversion may use while `conversions` run at once:
// the processors this process may run on, shared out, at least one each, so
// that conversions x threads never exceeds the processors (a PNG frame
// compresses its slices on them).
unsigned threadsPerConversion(unsigned conversions);

// Runs the plan; returns the exit status (0, 1, or 128 + the stop signal).
int runBatch(Filter &filter, const BatchPlan &plan, const BatchOptions &options);

// The memory that the conversions at once may use together: the memory
// available to the process, within its control groups' limits (0 when it
// is not known). A batch starts a frame when the frame's own need fits in
// what those running leave.
uint64_t memoryBudget();
// The words for the limit that a frame whose worker was killed twice ran
// into: the control group's memory limit, or the memory available.
std::string memoryLimitWords(uint64_t budget);

// Test hooks that kill a worker by SIGKILL before it works on its frame, as
// the kernel kills a process at its memory limit: CINHOST_TEST_KILL_ONCE=FILE,
// the worker that removes FILE (made again, it kills another);
// CINHOST_TEST_KILL_INPUT=TEXT, every worker given an input whose name
// holds TEXT.
void killedForTests(const std::string &input);

// What a worker started afresh (Windows) is sent to build its task once:
// the task's kind, the module's file name, the --log curve when given, and
// the kind's own words. Numbers go in full, so that the worker's curve is
// the host's to the last bit.
struct TaskSetup {
    std::string kind;
    std::string modulePath;
    std::optional<LogCurve> log;
    std::vector<std::string> words;
};
std::vector<std::string> setupWords(const TaskSetup &setup);

// Builds a task of the given kind from setup words: the module loaded once,
// then make's task over it. An empty task for a setup of another kind; a
// module that will not load makes a task that fails each frame with why.
using SetupTaskMaker = std::function<FrameTask(std::shared_ptr<Filter> filter, const TaskSetup &setup)>;
FrameTask taskFromSetup(const std::vector<std::string> &words, const std::string &kind, const SetupTaskMaker &make);

// The task of a worker started afresh for runBatch: each frame converted
// with the batch's options and the budget that the setup's own word gives.
// Empty for a setup of another kind.
FrameTask conversionTaskFromSetup(const std::vector<std::string> &words);

} // namespace cinhost
