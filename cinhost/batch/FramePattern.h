// Frame sequences: a file name with one frame field (%d, %0Nd or a run of #,
// one digit per #), the name of each frame, the frames of a --frames list
// and the frames of a sequence found on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cinhost {

// The largest frame number and the most frames one call takes: far beyond
// any real sequence (a feature is a few hundred thousand frames), and small
// enough that a list of them always fits in memory.
constexpr int64_t kLargestFrame = 999999999;
constexpr size_t kMostFrames = 1000000;

struct FramePattern {
    std::string head;  // the name before the field
    std::string tail;  // and after it
    int digits = 0;    // at least this many, zero-padded; 0 for %d
};

// True when the file name part (not its folders) holds something that reads
// as a frame field: '#', or '%' followed by digits and 'd'. Any other '%' is
// an ordinary character.
bool looksLikePattern(const std::string &name);

// Parses a name with exactly one frame field in its file name part; false
// with a one-line reason in problem when the field is malformed or repeated.
bool parseFramePattern(const std::string &name, FramePattern &pattern, std::string &problem);

// The file name of one frame.
std::string frameName(const FramePattern &pattern, int64_t frame);

// The frames of a list such as "1001-1100" or "1-10,20,30-35", in ascending
// order, each once; false with a reason when it is malformed, empty or too
// large to be real.
bool parseFrameList(const std::string &list, std::vector<int64_t> &frames, std::string &problem);

// A --frames list of ascending frames, runs as ranges ("1005-1100,1200").
std::string frameListText(const std::vector<int64_t> &frames);

// The frames in the pattern's folder whose file names the pattern gives
// exactly, in ascending order (empty when the folder cannot be read).
std::vector<int64_t> framesOnDisk(const FramePattern &pattern);

} // namespace cinhost
