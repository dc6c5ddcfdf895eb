// A frame examined: its sizes against the header's, then measured row by
// row through the module.
#include "cinhost/check/ExamineFrame.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "cinhost/info/HeaderFacts.h"
#include "cinhost/messages/Failure.h"
#include "cinhost/platform/Platform.h"

// XXH3 compiled in here, from the header alone.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace cinhost {
namespace {

// The figures of a picture taken from its rows as they arrive, in any
// order. Sums, least and most values run over lanes of 48 bytes (16
// pixels), in which byte k always holds channel k % 3, so that the loops
// stay simple enough for the compiler to vectorise.
class FrameMeasure : public RowSink {
public:
    FrameMeasure(uint32_t width, uint32_t height, const ByteTable *display, bool thumbnail)
        : width_(width), height_(height), display_(display)
    {
        least_.fill(255);
        most_.fill(0);
        if (display_) displayed_.resize(3 * (size_t)width);
        if (!thumbnail) return;
        thumbnailSize(width, height, thumbWidth_, thumbHeight_);
        // Source column x goes to thumbnail column x * thumbWidth / width;
        // columnStart_ holds the first x of each, and width at the end.
        columnStart_.resize(thumbWidth_ + 1);
        for (uint32_t t = 0; t <= thumbWidth_; ++t)
            columnStart_[t] = (uint32_t)(((uint64_t)t * width + thumbWidth_ - 1) / thumbWidth_);
        thumbSums_.assign(3 * (size_t)thumbWidth_ * thumbHeight_, 0);
        thumbRows_.assign(thumbHeight_, 0);
        bandSums_.assign(3 * (size_t)width, 0);
    }

    bool putRow(size_t y, const uint8_t *rgb) noexcept override
    {
        const size_t bytes = 3 * (size_t)width_;
        // Rows may come in any order: each row's hash is mixed with its place.
        pixelHash_ += mix(XXH3_64bits(rgb, bytes) ^ (y * 0x9E3779B97F4A7C15ull));
        if (display_) {
            mapBytes(displayed_.data(), rgb, bytes, *display_);
            rgb = displayed_.data();
        }
        measureBytes(rgb, bytes);
        if (!thumbSums_.empty()) addToThumbnail(y, rgb);
        return true;
    }
    Failure failure() const override { return Failure{"", "", RC_SUCCESS}; }

    void finish(FrameFindings &findings)
    {
        const double pixels = (double)width_ * height_;
        for (size_t c = 0; c < 3; ++c) {
            findings.mean[c] = (double)sums_[c] / pixels;
            findings.least[c] = 255;
            findings.most[c] = 0;
            for (size_t k = c; k < kLanes; k += 3) {
                findings.least[c] = std::min(findings.least[c], least_[k]);
                findings.most[c] = std::max(findings.most[c], most_[k]);
            }
        }
        findings.pixelHash = pixelHash_;
        findings.measured = true;
        if (thumbSums_.empty()) return;
        flushBand();
        Thumbnail &thumbnail = findings.thumbnail;
        thumbnail.width = thumbWidth_;
        thumbnail.height = thumbHeight_;
        thumbnail.rgb.resize(thumbSums_.size());
        for (uint32_t ty = 0; ty < thumbHeight_; ++ty)
            for (uint32_t tx = 0; tx < thumbWidth_; ++tx) {
                const uint64_t count = (uint64_t)(columnStart_[tx + 1] - columnStart_[tx]) * thumbRows_[ty];
                const size_t at = 3 * ((size_t)ty * thumbWidth_ + tx);
                for (size_t c = 0; c < 3; ++c)
                    thumbnail.rgb[at + c] = count ? (uint8_t)((thumbSums_[at + c] + count / 2) / count) : 0;
            }
    }

private:
    static constexpr size_t kLanes = 48;
    // Lane sums stay within 32 bits for this many groups of 48 bytes.
    static constexpr size_t kGroupsPerBlock = 1 << 16;

    static uint64_t mix(uint64_t value)
    {
        value ^= value >> 30;
        value *= 0xBF58476D1CE4E5B9ull;
        value ^= value >> 27;
        value *= 0x94D049BB133111EBull;
        return value ^ (value >> 31);
    }

    void measureBytes(const uint8_t *bytes, size_t count)
    {
        size_t at = 0;
        while (at < count) {
            const size_t groups = std::min((count - at) / kLanes, kGroupsPerBlock);
            uint32_t sums[kLanes] = {};
            uint8_t least[kLanes], most[kLanes];
            std::copy(least_.begin(), least_.end(), least);
            std::copy(most_.begin(), most_.end(), most);
            for (size_t g = 0; g < groups; ++g, at += kLanes)
                for (size_t k = 0; k < kLanes; ++k) {
                    const uint8_t v = bytes[at + k];
                    sums[k] += v;
                    least[k] = std::min(least[k], v);
                    most[k] = std::max(most[k], v);
                }
            // The tail of the row, under 48 bytes, starts a group of its own.
            if (groups < kGroupsPerBlock)
                for (size_t k = 0; at < count; ++k, ++at) {
                    const uint8_t v = bytes[at];
                    sums[k] += v;
                    least[k] = std::min(least[k], v);
                    most[k] = std::max(most[k], v);
                }
            for (size_t k = 0; k < kLanes; ++k) sums_[k % 3] += sums[k];
            std::copy(least, least + kLanes, least_.begin());
            std::copy(most, most + kLanes, most_.begin());
        }
    }

    // Source row y goes to thumbnail row y * thumbHeight / height, whose
    // band of rows is summed column by column (a loop that vectorises); a
    // band's column sums are reduced into its thumbnail pixels when rows of
    // another band come, once per band as rows arrive in order.
    void addToThumbnail(size_t y, const uint8_t *rgb)
    {
        const uint32_t ty = (uint32_t)((uint64_t)y * thumbHeight_ / height_);
        if (ty != bandRow_) {
            flushBand();
            bandRow_ = ty;
        }
        uint32_t *sums = bandSums_.data();
        for (size_t i = 0, n = bandSums_.size(); i < n; ++i) sums[i] += rgb[i];
        bandFilled_ = true;
        ++thumbRows_[ty];
    }

    void flushBand()
    {
        if (!bandFilled_) return;
        uint64_t *out = &thumbSums_[3 * (size_t)bandRow_ * thumbWidth_];
        for (uint32_t tx = 0; tx < thumbWidth_; ++tx, out += 3)
            for (size_t i = 3 * (size_t)columnStart_[tx], end = 3 * (size_t)columnStart_[tx + 1]; i < end; i += 3) {
                out[0] += bandSums_[i];
                out[1] += bandSums_[i + 1];
                out[2] += bandSums_[i + 2];
            }
        std::fill(bandSums_.begin(), bandSums_.end(), 0);
        bandFilled_ = false;
    }

    uint32_t width_, height_;
    const ByteTable *display_;
    std::vector<uint8_t> displayed_;
    std::array<uint64_t, 3> sums_{};
    std::array<uint8_t, kLanes> least_, most_;
    uint64_t pixelHash_ = 0;
    uint32_t thumbWidth_ = 0, thumbHeight_ = 0;
    std::vector<uint32_t> columnStart_;
    std::vector<uint64_t> thumbSums_;
    std::vector<uint32_t> thumbRows_;
    // The column sums of the band of rows in progress: at most about 2^21
    // rows (the box over at most 2^29 pixels) of 255, within 32 bits.
    std::vector<uint32_t> bandSums_;
    uint32_t bandRow_ = 0;
    bool bandFilled_ = false;
};

void addUnreadable(FrameFindings &findings, const Failure &failure)
{
    findings.problems.push_back({ProblemKind::Unreadable, describeTrouble(failure), failure.code});
}

} // namespace

FrameFindings examineFrame(Filter &filter, const std::string &path, const ExamineOptions &options)
{
    FrameFindings findings;
    std::error_code error;
    namespace fs = std::filesystem;
    if (options.absentIsMissing && fs::symlink_status(path, error).type() == fs::file_type::not_found) {
        findings.problems.push_back({ProblemKind::Missing, "no such file", 0});
        return findings;
    }
    try {
        // One open of a regular file (a pipe or a device is refused here)
        // for the header's own sizes, read by the host, and the module's
        // query and load; a file that is no Cineon file at all is left to
        // the query to refuse in its own words.
        PinnedInput input(path);
        std::optional<HeaderFacts> facts;
        try {
            facts = headerFacts(readHeaderBytes(input));
            findings.orientationCode = facts->orientationCode;
            findings.interleave = facts->interleave;
        } catch (const Failure &) {
        }
        const bool cutShort = facts && isCutShort(*facts);
        CinInfo info;
        try {
            info = filter.loadable(input);
            findings.queried = true;
            findings.width = info.width;
            findings.height = info.height;
        } catch (const Failure &failure) {
            // A file cut short within its header is refused by the query.
            if (!cutShort) {
                addUnreadable(findings, failure);
                return findings;
            }
        }
        if (cutShort) {
            findings.problems.push_back({ProblemKind::CutShort, cutShortDetail(*facts), 0});
            return findings;
        }
        if (facts && declaresAnotherSize(*facts))
            findings.problems.push_back({ProblemKind::SizeDeclared, declaredSizeDetail(*facts), 0});
        filter.checkPixelData(input, info);
        FrameMeasure measure(info.width, info.height, options.display, options.thumbnail);
        filter.load(input, info, measure);
        // A frame rewritten while it was read is measured from no one file.
        input.checkUnchanged();
        measure.finish(findings);
    } catch (const Failure &failure) {
        addUnreadable(findings, failure);
    } catch (const std::bad_alloc &) {
        addUnreadable(findings, Failure{path, "not enough memory to check the frame", RC_NO_MEMORY});
    }
    return findings;
}

} // namespace cinhost
