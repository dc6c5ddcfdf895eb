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


// A frame of one value: its least and most values agree in every channel.
bool isFlat(const FrameFindings &f)
{
    return f.least == f.most;
}

using Means = std::array<double, 3>;

// The run of measured frames from `first` to `last` differs from each
// reference by more than threshold levels in one channel, every frame of it
// in the same direction; the direction (+1 brighter, -1 darker) or 0.
int excursion(const std::vector<const Means *> &means, size_t first, size_t last,
              const std::vector<Means> &references, double threshold)
{
    for (size_t c = 0; c < 3; ++c)
        for (const int sign : {+1, -1}) {
            bool all = true;
            for (size_t k = first; k <= last && all; ++k)
                for (const Means &reference : references)
                    all = all && sign * ((*means[k])[c] - reference[c]) > threshold;
            if (all) return sign;
        }
    return 0;
}

bool agree(const Means &a, const Means &b, double threshold)
{
    for (size_t c = 0; c < 3; ++c)
        if (std::fabs(a[c] - b[c]) > threshold) return false;
    return true;
}

// The largest step between two frames' means over the channels.
double step(const Means &from, const Means &to)
{
    double most = 0;
    for (size_t c = 0; c < 3; ++c) most = std::max(most, std::fabs(to[c] - from[c]));
    return most;
}

} // namespace

void findReelProblems(std::vector<ReelFrame> &reel, double exposureThreshold)
{
    findDiffering(reel);
    const double t = exposureThreshold;
    // Two frames of one shot differ by grain; the sides of a flash agree,
    // and a step is a cut, only beyond a level of 255 at the least, so that
    // a threshold below it judges more strictly, not less.
    const double within = std::max(t, 1.0);

    // The measured frames in order: what uniform runs, repeats, exposure and
    // cuts compare.
    std::vector<ReelFrame *> measured;
    for (ReelFrame &place : reel)
        if (place.findings.measured) measured.push_back(&place);
    const size_t n = measured.size();
    std::vector<const Means *> means(n);
    for (size_t i = 0; i < n; ++i) means[i] = &measured[i]->findings.mean;
    auto add = [&](size_t i, ProblemKind kind, const std::string &detail) {
        measured[i]->findings.problems.push_back({kind, detail, 0});
    };

    // Uniform runs: at least kShortestUniform identical flat frames in a row
    // (longer than any run that exposure judges). run[i] numbers the run a
    // frame belongs to, from 1; 0 for a frame of picture.
    constexpr size_t kShortestUniform = 3;
    std::vector<size_t> run(n, 0);
    size_t runs = 0;
    for (size_t i = 0; i < n;) {
        size_t end = i + 1;
        if (isFlat(measured[i]->findings))
            while (end < n && samePixels(measured[end]->findings, measured[i]->findings)) ++end;
        if (end - i >= kShortestUniform) {
            ++runs;
            for (size_t j = i; j < end; ++j) {
                run[j] = runs;
                add(j, ProblemKind::Uniform,
                    "one of frames " + std::to_string(measured[i]->frame) + "-" + std::to_string(measured[end - 1]->frame) +
                        ", identical and of one value " + channelsText(*means[i]));
            }
        }
        i = end;
    }

    // A frame of picture that repeats the one before (a uniform run is not
    // picture; nor is a flat frame).
    for (size_t i = 1; i < n; ++i)
        if (!isFlat(measured[i]->findings) && samePixels(measured[i]->findings, measured[i - 1]->findings))
            add(i, ProblemKind::Repeated, "the same pixels as frame " + std::to_string(measured[i - 1]->frame));

    // Exposure within a shot: a frame, or a run of two, whose means differ
    // from the frames on both sides in the same direction by more than the
    // threshold while the two sides agree. Where the sides disagree the step
    // is a cut; a frame between its neighbours (a fade) is never flagged.
    // At either end of the reel a run is judged on the two frames on its one
    // side only where they agree and the step is not their trend carried on.
    std::vector<bool> flagged(n, false);
    auto flag = [&](size_t first, size_t last, const std::string &against) {
        for (size_t k = first; k <= last; ++k) {
            flagged[k] = true;
            add(k, ProblemKind::Exposure, "mean " + channelsText(*means[k]) + " against " + against);
        }
    };
    for (size_t length = 1; length <= 2; ++length)
        for (size_t first = 0; first + length <= n; ++first) {
            const size_t last = first + length - 1;
            bool free = true;
            for (size_t k = first; k <= last; ++k) free = free && !flagged[k] && !run[k];
            if (!free) continue;
            const bool before = first >= 1, after = last + 1 < n;
            if (before && after) {
                const Means &left = *means[first - 1], &right = *means[last + 1];
                if (agree(left, right, within) && excursion(means, first, last, {left, right}, t))
                    flag(first, last, channelsText(left) + " before and " + channelsText(right) + " after, in its shot");
            } else if (before != after) {
                // At an end: the two nearest frames on the one side.
                const bool atStart = after;
                if (atStart ? last + 2 >= n : first < 2) continue;
                const size_t near = atStart ? last + 1 : first - 1, far = atStart ? last + 2 : first - 2;
                const Means &a = *means[near], &b = *means[far];
                if (!agree(a, b, within)) continue;
                // The trend of the two carried on to the run's frames.
                std::vector<Means> references{a, b};
                for (size_t k = first; k <= last; ++k) {
                    const double distance = atStart ? (double)(near - k) : (double)(k - near);
                    Means trend{};
                    for (size_t c = 0; c < 3; ++c) trend[c] = a[c] + distance * (a[c] - b[c]);
                    references.push_back(trend);
                }
                if (excursion(means, first, last, references, t))
                    flag(first, last,
                         channelsText(a) + " and " + channelsText(b) + (atStart ? " in the two frames after it" : " in the two frames before it") +
                             ", at the reel's " + (atStart ? "start" : "end"));
            }
        }

    // Cuts, among the frames not flagged: an edge of a uniform run, or a
    // step of more than the threshold that stays, larger than twice the
    // steps next to it (a fade's steps are alike, and no cut).
    std::vector<size_t> kept;
    for (size_t i = 0; i < n; ++i)
        if (!flagged[i]) kept.push_back(i);
    for (size_t p = 1; p < kept.size(); ++p) {
        const size_t from = kept[p - 1], to = kept[p];
        bool cut = false;
        if (run[from] != run[to]) {
            cut = true;
        } else if (!run[to]) {
            const double here = step(*means[from], *means[to]);
            cut = here > within;
            if (p >= 2 && !run[kept[p - 2]]) cut = cut && step(*means[kept[p - 2]], *means[from]) < here / 2;
            if (p + 1 < kept.size() && !run[kept[p + 1]]) cut = cut && step(*means[to], *means[kept[p + 1]]) < here / 2;
        }
        if (cut)
            add(to, ProblemKind::Cut,
                "mean " + channelsText(*means[to]) + " after " + channelsText(*means[from]) + " in frame " +
                    std::to_string(measured[from]->frame));
    }

    // Each frame's problems and notes in the order of their kinds.
    for (ReelFrame *place : measured)
        std::stable_sort(place->findings.problems.begin(), place->findings.problems.end(),
                         [](const Problem &a, const Problem &b) { return a.kind < b.kind; });
}

} // namespace cinhost
