// Conversions of many files: frame sequences (IN and OUT patterns), several
// inputs into a folder, and frames streamed to standard output, run on
// worker processes with a progress line, a summary and a clean stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cinhost/convert/Convert.h"
#include "cinhost/convert/Filter.h"
#include "cinhost/batch/FramePattern.h"

namespace cinhost {

enum class Progress { Auto, Always, Quiet };

struct BatchOptions {
    bool hasFrames = false;
    std::string frames;        // --frames LIST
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
// --frames, or to its frames on disk. Throws a BatchError.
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

// Runs the plan; returns the exit status (0, 1, or 128 + the stop signal).
int runBatch(Filter &filter, const BatchPlan &plan, const BatchOptions &options);

// The memory that each of `jobs` conversions at once may use: an equal
// share of the memory available to the process (0 when it is not known).
uint64_t memoryBudgetPerJob(unsigned jobs);

} // namespace cinhost
