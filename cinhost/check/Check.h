// cinhost check: a reel's health at a glance. Every frame of a pattern (or
// every file of a list) is read once, on the batch's workers, and the reel
// is reported frame by frame: missing, cut short, unreadable, of another
// size, repeated or with a jump in exposure, and a header that declares
// another size as a note; in text or as JSON Lines, with a contact sheet and
// an exposure plot as pictures.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cinhost/batch/Batch.h"
#include "cinhost/convert/Filter.h"
#include "cinhost/convert/LogCurve.h"

namespace cinhost {

struct CheckOptions {
    bool hasFrames = false;
    std::string frames;             // --frames LIST
    bool json = false;
    std::string sheet, plot;        // --sheet, --plot: the pictures' files, or empty
    size_t sheetEvery = 1;          // --sheet-every N
    double exposureThreshold = 8;   // --exposure-threshold, levels of 255
    unsigned jobs = 0;              // -j; 0: one per processor
    Progress progress = Progress::Auto;
    std::optional<LogCurve> log;    // --log: measure display values
};

// Checks the reel of one frame pattern, or the files in the order given.
// Throws a BatchError before any work for a usage error; returns the exit
// status: 0 without problems (notes allowed), 1 with any, 128 + the signal
// that stopped the run.
int runCheck(Filter &filter, const std::vector<std::string> &inputs, const CheckOptions &options);

// The task of a worker started afresh for runCheck: each frame examined as
// runCheck examines it. Empty for a setup of another kind.
FrameTask checkTaskFromSetup(const std::vector<std::string> &words);

} // namespace cinhost
