// The problems that only the reel as a whole shows: a frame whose size,
// orientation or interleave differ from most frames', a frame that repeats
// the one before, and a frame whose exposure jumps from its neighbours'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cinhost/check/Findings.h"

namespace cinhost {

// One place in the reel, in frame order.
struct ReelFrame {
    int64_t frame = 0;
    std::string file;    // the file's name; for a missing frame, the name it would have
    bool onSheet = false;
    FrameFindings findings;
};

// Adds the reel's own problems (differs, repeated, exposure) to its frames.
// A frame's exposure is judged against the median of up to three measured
// frames either side (at least three in all): a mean more than threshold
// levels away from it in any channel is a problem.
void findReelProblems(std::vector<ReelFrame> &reel, double exposureThreshold);

} // namespace cinhost
