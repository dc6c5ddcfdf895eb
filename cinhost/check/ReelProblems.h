// What only the reel as a whole shows: a frame whose size, orientation or
// interleave differ from most frames', a frame of picture that repeats the
// one before, and a frame whose exposure jumps from its shot's; and as
// notes, the cuts and the uniform runs (leaders, slugs).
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

// Adds the reel's own problems (differs, repeated, exposure) and notes
// (cut, uniform) to its frames, over the measured frames in order.
// - uniform: three or more identical frames of one flat value in a row.
// - exposure: a frame, or a run of two, not uniform, whose means all lie
//   more than threshold levels (of 255) above, or all below, the frames on
//   both sides of it in one channel, while those two frames agree within
//   the threshold. A run at an end of the reel is judged on the two frames
//   on its one side, which must agree, and their trend carried on.
//   A 3-frame reel: its middle frame is judged between the other two, an end
//   frame on the two beyond it, so one flash is found wherever it is and
//   nothing else.
// - cut (on the frame after it): an edge of a uniform run, or among the
//   frames not flagged a step of more than threshold in a channel that is
//   more than twice the steps either side of it.
// - repeated: a frame not flat with the same pixels as the one before.
void findReelProblems(std::vector<ReelFrame> &reel, double exposureThreshold);

} // namespace cinhost
