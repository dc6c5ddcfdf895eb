// The reel's own problems, found over all its frames' findings.
#include "cinhost/check/ReelProblems.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

namespace cinhost {
namespace {

// The value most frames have (the first such in frame order on a tie).
template <typename Value> std::optional<Value> mostCommon(const std::vector<Value> &values)
{
    std::map<Value, size_t> counts;
    for (const Value &value : values) ++counts[value];
    std::optional<Value> common;
    size_t most = 0;
    // Walking the values again, not the map, settles ties by frame order: for 5, 3, 3, 5 both
    // counts are 2, 5 gets there first, and the strict comparison keeps it. With no values the
    // result stays empty.
    for (const Value &value : values)
        if (counts[value] > most) {
            most = counts[value];
            common = value;
        }
    return common;
}

std::string sizeText(std::pair<uint32_t, uint32_t> size)
{
    return std::to_string(size.first) + " x " + std::to_string(size.second);
}

// One pass collects the votes and a second compares each frame with the winners, putting all its
// differences into a single Differs problem.
void findDiffering(std::vector<ReelFrame> &reel)
{
    using Size = std::pair<uint32_t, uint32_t>;
    std::vector<Size> sizes;
    std::vector<unsigned> orientations, interleaves;
    for (const ReelFrame &place : reel) {
        const FrameFindings &f = place.findings;
        // A frame whose query failed still has width and height 0 and would otherwise vote for a
        // size of 0 x 0.
        if (!f.queried) continue;
        sizes.push_back({f.width, f.height});
        if (f.orientationCode) orientations.push_back(*f.orientationCode);
        if (f.interleave) interleaves.push_back(*f.interleave);
    }
    const std::optional<Size> size = mostCommon(sizes);
    const std::optional<unsigned> orientation = mostCommon(orientations), interleave = mostCommon(interleaves);
    for (ReelFrame &place : reel) {
        FrameFindings &f = place.findings;
        if (!f.queried) continue;
        std::string detail;
        auto add = [&](const std::string &words) { detail += (detail.empty() ? "" : "; ") + words; };
        // Dereferenced without a test because a queried frame reaching this line has itself put an
        // entry in sizes.
        if (Size{f.width, f.height} != *size)
            add(sizeText({f.width, f.height}) + " where most frames are " + sizeText(*size));
        if (f.orientationCode && orientation && *f.orientationCode != *orientation)
            add("orientation code " + std::to_string(*f.orientationCode) + " where most frames have " +
                std::to_string(*orientation));
        if (f.interleave && interleave && *f.interleave != *interleave)
            add("interleave " + std::to_string(*f.interleave) + " where most frames have " + std::to_string(*interleave));
        if (!detail.empty()) f.problems.push_back({ProblemKind::Differs, detail, 0});
    }
}

bool samePixels(const FrameFindings &a, const FrameFindings &b)
{
    // The means can be compared exactly: equal pixels give equal integer sums, divided by the same
    // pixel count.
    return a.width == b.width && a.height == b.height && a.pixelHash == b.pixelHash && a.mean == b.mean &&
           a.least == b.least && a.most == b.most;
}

std::string channelsText(const std::array<double, 3> &values)
{
    char text[64];
    // Means of bytes reach 255.0 at most, so the longest text is 19 characters.
    std::snprintf(text, sizeof text, "%.1f, %.1f, %.1f", values[0], values[1], values[2]);
    return text;
}

} // namespace

void findReelProblems(std::vector<ReelFrame> &reel, double exposureThreshold)
{
    // Problems are appended, so running differs, repeated and exposure in this order keeps each
    // frame's list in ProblemKind's order.
    findDiffering(reel);

    // The measured frames in order: what repeats and exposure compare.
    std::vector<ReelFrame *> measured;
    // The pointers stay good because reel itself is not resized below; only the problem lists
    // inside its elements grow.
    for (ReelFrame &place : reel)
        if (place.findings.measured) measured.push_back(&place);

    // Neighbours in this list need not be adjacent in the reel: if frame 12 was not measured, 13
    // is compared with 11. In a run of equal frames each names the one just before it, and the
    // first is not marked.
    for (size_t i = 1; i < measured.size(); ++i)
        if (samePixels(measured[i]->findings, measured[i - 1]->findings))
            measured[i]->findings.problems.push_back(
                {ProblemKind::Repeated, "the same pixels as frame " + std::to_string(measured[i - 1]->frame), 0});

    constexpr size_t kEachSide = 3, kFewestNeighbours = 3;
    for (size_t i = 0; i < measured.size(); ++i) {
        // The window is half open and clipped at the ends: of ten frames, i = 5 takes 2 to 8 and i
        // = 0 takes 0 to 3, both counting the frame itself.
        const size_t from = i >= kEachSide ? i - kEachSide : 0, to = std::min(measured.size(), i + kEachSide + 1);
        // The frame itself is taken off the count, so with three measured frames none is judged,
        // and with four all are.
        if (to - from - 1 < kFewestNeighbours) continue;
        std::array<double, 3> median{};
        bool jumps = false;
        for (size_t c = 0; c < 3; ++c) {
            std::vector<double> around;
            for (size_t j = from; j < to; ++j)
                if (j != i) around.push_back(measured[j]->findings.mean[c]);
            std::sort(around.begin(), around.end());
            const size_t n = around.size();
            // An even count averages the middle two: 10, 12, 14 and 90 give 13, so one stray
            // neighbour hardly moves the median.
            median[c] = n % 2 ? around[n / 2] : (around[n / 2 - 1] + around[n / 2]) / 2;
            // The loop goes on after a jump is found because the message needs the medians of all
            // three channels. A difference equal to the threshold is not a jump.
            jumps = jumps || std::fabs(measured[i]->findings.mean[c] - median[c]) > exposureThreshold;
        }
        if (jumps)
            measured[i]->findings.problems.push_back(
                {ProblemKind::Exposure,
                 "mean " + channelsText(measured[i]->findings.mean) + " against " + channelsText(median) +
                     ", the median of the frames around it",
                 0});
    }
}

} // namespace cinhost
