// The pictures of a reel: a contact sheet of its frames' thumbnails and a
// plot of its channel means over the frame numbers, drawn with cairo and
// written as 8-bit RGB PNG files by the host's PNG writer, like every
// output (complete or not at all). A build without cairo refuses them in
// plain words.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cinhost {

// A frame in small: 8-bit red, green, blue triples, rows top down.
struct Thumbnail {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
};

// A sheet has ten columns; a thumbnail fits a box of 256 x 256 pixels.
constexpr unsigned kSheetColumns = 10;
constexpr uint32_t kThumbnailBox = 256;
// The most cells a sheet holds (50 rows): a longer reel takes every N-th frame.
constexpr size_t kMostSheetCells = 500;

// The size of a frame's thumbnail: the frame scaled to fit the box, never
// enlarged, at least one pixel each way.
inline void thumbnailSize(uint32_t width, uint32_t height, uint32_t &thumbWidth, uint32_t &thumbHeight)
{
    const double scale = std::min({1.0, (double)kThumbnailBox / width, (double)kThumbnailBox / height});
    thumbWidth = std::max<uint32_t>(1, (uint32_t)(width * scale + 0.5));
    thumbHeight = std::max<uint32_t>(1, (uint32_t)(height * scale + 0.5));
}

// One cell of the sheet, labelled with its frame number.
struct SheetCell {
    int64_t frame = 0;
    const Thumbnail *thumbnail = nullptr; // none: an empty cell (a missing or unreadable frame)
    std::string problems;                 // the kinds found, named in red under a red frame; empty: none
    std::string notes;                    // what is noted but no problem, named after them
    bool missing = false;
};

// The cells in order, kSheetColumns to a row, under the title. Text is
// UTF-8 (names quoted by the caller). Throws a Failure naming path.
void writeContactSheet(const std::string &path, const std::string &title, const std::vector<SheetCell> &cells);

// One frame of the plot: its mean red, green and blue (none for a missing
// or unreadable frame, which breaks the lines), the kinds of problem it has
// (indexes into the plot's list of kinds), whether a cut comes before it
// and whether it is of a uniform run.
struct PlotFrame {
    int64_t frame = 0;
    std::optional<std::array<double, 3>> mean;
    std::vector<uint8_t> kinds;
    bool cut = false;
    bool uniform = false;
};

// The three means as lines over the frame numbers, on a value axis fitted
// to the reel's range (its scale written above it); the frames of each kind
// of problem marked at the top with the kind's own marker and colour, in a
// legend of the kinds that occur (kinds names them all, in a fixed order,
// so that a kind keeps its marker from reel to reel); cuts as thin vertical
// lines, uniform runs shaded. Throws a Failure naming path.
void writeExposurePlot(const std::string &path, const std::string &title, const std::vector<PlotFrame> &frames,
                       const std::vector<std::string> &kinds);

// Throws a Failure naming path in a build without cairo, whose writers
// refuse every picture; does nothing otherwise.
void checkPicturesSupported(const std::string &path);

} // namespace cinhost
