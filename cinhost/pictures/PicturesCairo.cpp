// The contact sheet and the exposure plot drawn with cairo, their text in
// the DejaVu Sans face (fonts-dejavu-core, found through fontconfig), and
// written through an OutputFile by the host's own PNG writer.
#include "cinhost/pictures/Pictures.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <numbers>
#include <utility>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "cinhost/files/OutputFile.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/messages/Failure.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

constexpr const char *kFace = "DejaVu Sans";

struct Colour {
    double red, green, blue, alpha = 1;
};

constexpr Colour kSheetBackground{0.13, 0.13, 0.13}, kSheetText{0.85, 0.85, 0.85}, kEmptyCell{0.22, 0.22, 0.22},
    kProblem{0.9, 0.1, 0.1}, kPlotBackground{1, 1, 1}, kPlotText{0.15, 0.15, 0.15}, kGrid{0.85, 0.85, 0.85},
    kNote{0.75, 0.7, 0.45}, kCutLine{0.45, 0.45, 0.45}, kUniformShade{0.92, 0.92, 0.92};
constexpr Colour kChannels[3] = {{0.85, 0.15, 0.15}, {0.1, 0.6, 0.1}, {0.15, 0.3, 0.9}};
constexpr const char *kChannelNames[3] = {"red", "green", "blue"};

void setColour(cairo_t *cr, const Colour &colour)
{
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha);
}

enum class Align { Left, Centre, Right };

// How far a line of text advances in the face at the size.
double textWidth(cairo_t *cr, const std::string &text, double size)
{
    cairo_select_font_face(cr, kFace, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    return extents.x_advance;
}

// One line of text with its baseline at y, placed against x by align.
void drawText(cairo_t *cr, double x, double y, const std::string &text, double size, const Colour &colour,
              Align align = Align::Left)
{
    const double width = textWidth(cr, text, size);
    if (align == Align::Centre) x -= width / 2;
    if (align == Align::Right) x -= width;
    setColour(cr, colour);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

Failure drawingFailure(const std::string &path, cairo_status_t status)
{
    return Failure{path, std::string("cannot draw the picture: ") + cairo_status_to_string(status),
                   status == CAIRO_STATUS_NO_MEMORY ? RC_NO_MEMORY : RC_FILE_WRITE};
}

// A new picture of the given size; throws a Failure naming path.
Surface newPicture(const std::string &path, int width, int height)
{
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
    if (const cairo_status_t status = cairo_surface_status(surface.get())) throw drawingFailure(path, status);
    return surface;
}

// Writes the finished picture as a PNG file at path, complete or not at
// all, through the host's own PNG writer.
void writePicture(const std::string &path, cairo_t *cr, cairo_surface_t *surface)
{
    if (const cairo_status_t status = cairo_status(cr)) throw drawingFailure(path, status);
    cairo_surface_flush(surface);
    Image image;
    image.width = (uint32_t)cairo_image_surface_get_width(surface);
    image.height = (uint32_t)cairo_image_surface_get_height(surface);
    try {
        image.rgb.allocate(3 * (size_t)image.width * image.height);
    } catch (const std::bad_alloc &) {
        throw Failure{path, "not enough memory for the picture", RC_NO_MEMORY};
    }
    const unsigned char *data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint32_t *in = reinterpret_cast<const uint32_t *>(data + (size_t)y * (size_t)stride);
        uint8_t *out = image.row(y);
        for (uint32_t x = 0; x < image.width; ++x, out += 3) {
            out[0] = (uint8_t)(in[x] >> 16);
            out[1] = (uint8_t)(in[x] >> 8);
            out[2] = (uint8_t)in[x];
        }
    }
    OutputFile output(path);
    writePng(output.stream(), image, path);
    output.commit();
}

// A thumbnail as a cairo surface of its own (32-bit pixels, alpha unused).
Surface thumbnailSurface(const std::string &path, const Thumbnail &thumbnail)
{
    Surface surface = newPicture(path, (int)thumbnail.width, (int)thumbnail.height);
    cairo_surface_flush(surface.get());
    unsigned char *data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const uint8_t *in = thumbnail.rgb.data();
    for (uint32_t y = 0; y < thumbnail.height; ++y) {
        uint32_t *out = reinterpret_cast<uint32_t *>(data + (size_t)y * (size_t)stride);
        for (uint32_t x = 0; x < thumbnail.width; ++x, in += 3)
            out[x] = 0xFF000000u | (uint32_t)in[0] << 16 | (uint32_t)in[1] << 8 | in[2];
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

// The sheet's cell box: the most common thumbnail's size, at least 128
// pixels wide so that the labels fit, at most the thumbnail box high.
void cellBox(const std::vector<SheetCell> &cells, double &width, double &height)
{
    std::map<std::pair<uint32_t, uint32_t>, size_t> sizes;
    for (const SheetCell &cell : cells)
        if (cell.thumbnail) ++sizes[{cell.thumbnail->width, cell.thumbnail->height}];
    std::pair<uint32_t, uint32_t> common{4, 3};
    size_t most = 0;
    for (const auto &[size, count] : sizes)
        if (count > most) {
            most = count;
            common = size;
        }
    width = std::max(128.0, (double)common.first);
    height = std::clamp(std::round(common.second * width / common.first), 16.0, (double)kThumbnailBox);
}

// A round step between frame-number ticks (1, 2 or 5 times a power of
// ten) that gives at most ten of them over span.
double tickStep(double span)
{
    for (double power = 1;; power *= 10)
        for (const double factor : {1.0, 2.0, 5.0})
            if (span / (factor * power) <= 10) return factor * power;
}

// Gives back, once a picture is done, what cairo and fontconfig keep for
// the process's life (caches, font configuration), so that nothing drawn
// stays allocated; the next picture loads them afresh. Made before any
// cairo object of the picture, so that it goes after all of them.
class DrawingCachesReleased {
public:
    DrawingCachesReleased() = default;
    DrawingCachesReleased(const DrawingCachesReleased &) = delete;
    DrawingCachesReleased &operator=(const DrawingCachesReleased &) = delete;
    ~DrawingCachesReleased()
    {
        cairo_debug_reset_static_data();
        FcFini();
    }
};

// The markers of the plot's kinds of problem, in their order: each its
// own shape and colour.
enum class Shape { TriangleDown, Cross, Square, Diamond, TriangleUp, Circle, Plus };
struct MarkerStyle {
    Shape shape;
    Colour colour;
};
constexpr MarkerStyle kMarkers[] = {
    {Shape::Cross, {0.35, 0.35, 0.35}},      {Shape::Square, {0.95, 0.55, 0.0}},
    {Shape::Diamond, {0.55, 0.2, 0.75}},     {Shape::TriangleUp, {0.55, 0.35, 0.1}},
    {Shape::Circle, {0.0, 0.6, 0.6}},        {Shape::TriangleDown, {0.8, 0.0, 0.5}},
    {Shape::Plus, {0.9, 0.3, 0.6}},
};
constexpr size_t kMarkerStyles = sizeof kMarkers / sizeof kMarkers[0];

Colour markerColour(size_t kind)
{
    return kMarkers[kind % kMarkerStyles].colour;
}

// A marker about 11 pixels across, centred on (x, y).
void drawMarker(cairo_t *cr, size_t kind, double x, double y)
{
    const MarkerStyle &style = kMarkers[kind % kMarkerStyles];
    setColour(cr, style.colour);
    constexpr double r = 5.5;
    switch (style.shape) {
    case Shape::TriangleDown:
        cairo_move_to(cr, x - r, y - r * 0.8);
        cairo_line_to(cr, x + r, y - r * 0.8);
        cairo_line_to(cr, x, y + r * 0.8);
        break;
    case Shape::TriangleUp:
        cairo_move_to(cr, x - r, y + r * 0.8);
        cairo_line_to(cr, x + r, y + r * 0.8);
        cairo_line_to(cr, x, y - r * 0.8);
        break;
    case Shape::Square: cairo_rectangle(cr, x - r * 0.8, y - r * 0.8, 1.6 * r, 1.6 * r); break;
    case Shape::Diamond:
        cairo_move_to(cr, x, y - r);
        cairo_line_to(cr, x + r, y);
        cairo_line_to(cr, x, y + r);
        cairo_line_to(cr, x - r, y);
        break;
    case Shape::Circle: cairo_arc(cr, x, y, r * 0.85, 0, 2 * std::numbers::pi); break;
    case Shape::Cross:
    case Shape::Plus: {
        const double a = style.shape == Shape::Cross ? r * 0.8 : 0, b = style.shape == Shape::Cross ? r * 0.8 : r;
        cairo_set_line_width(cr, 2.5);
        cairo_move_to(cr, x - b, y - a);
        cairo_line_to(cr, x + b, y + a);
        cairo_move_to(cr, x - a, y + b);
        cairo_line_to(cr, x + a, y - b);
        cairo_stroke(cr);
        return;
    }
    }
    cairo_close_path(cr);
    cairo_fill(cr);
}

} // namespace

void checkPicturesSupported(const std::string &) {}

void writeContactSheet(const std::string &path, const std::string &title, const std::vector<SheetCell> &cells)
{
    constexpr double kMargin = 16, kGap = 10, kTitleHeight = 30, kLabelHeight = 22;
    const DrawingCachesReleased released;
    double boxWidth = 0, boxHeight = 0;
    cellBox(cells, boxWidth, boxHeight);
    const size_t columns = std::max<size_t>(1, std::min<size_t>(kSheetColumns, cells.size()));
    const size_t rows = std::max<size_t>(1, (cells.size() + columns - 1) / columns);
    const double cellHeight = boxHeight + kLabelHeight;
    const int width = (int)(2 * kMargin + columns * boxWidth + (columns - 1) * kGap);
    const int height = (int)(2 * kMargin + kTitleHeight + rows * cellHeight + (rows - 1) * kGap);

    Surface surface = newPicture(path, width, height);
    Context context(cairo_create(surface.get()), cairo_destroy);
    cairo_t *cr = context.get();
    setColour(cr, kSheetBackground);
    cairo_paint(cr);
    drawText(cr, kMargin, kMargin + 18, title, 16, kSheetText);

    for (size_t i = 0; i < cells.size(); ++i) {
        const SheetCell &cell = cells[i];
        const double x = kMargin + (double)(i % columns) * (boxWidth + kGap);
        const double y = kMargin + kTitleHeight + (double)(i / columns) * (cellHeight + kGap);
        cairo_save(cr);
        cairo_rectangle(cr, x, y, boxWidth, cellHeight);
        cairo_clip(cr);
        setColour(cr, cell.thumbnail ? Colour{0, 0, 0} : kEmptyCell);
        cairo_rectangle(cr, x, y, boxWidth, boxHeight);
        cairo_fill(cr);
        if (cell.thumbnail) {
            // Scaled to fit the box, centred in it.
            const Thumbnail &thumbnail = *cell.thumbnail;
            Surface picture = thumbnailSurface(path, thumbnail);
            const double scale = std::min(boxWidth / thumbnail.width, boxHeight / thumbnail.height);
            cairo_save(cr);
            cairo_translate(cr, x + (boxWidth - thumbnail.width * scale) / 2, y + (boxHeight - thumbnail.height * scale) / 2);
            cairo_scale(cr, scale, scale);
            cairo_set_source_surface(cr, picture.get(), 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
            cairo_rectangle(cr, 0, 0, thumbnail.width, thumbnail.height);
            cairo_fill(cr);
            cairo_restore(cr);
        } else {
            drawText(cr, x + boxWidth / 2, y + boxHeight / 2 + 5, cell.missing ? "missing" : "no picture", 13,
                     kSheetText, Align::Centre);
        }
        const std::string number = std::to_string(cell.frame);
        drawText(cr, x + 3, y + boxHeight + 16, number, 13, kSheetText);
        // The kinds of problem in red after the number, then the notes.
        double after = x + 3 + textWidth(cr, number, 13) + 8;
        if (!cell.problems.empty()) {
            drawText(cr, after, y + boxHeight + 16, cell.problems, 12, kProblem);
            after += textWidth(cr, cell.problems, 12) + 8;
        }
        if (!cell.notes.empty()) drawText(cr, after, y + boxHeight + 16, cell.notes, 12, kNote);
        cairo_restore(cr);
        if (!cell.problems.empty()) {
            setColour(cr, kProblem);
            cairo_set_line_width(cr, 3);
            cairo_rectangle(cr, x - 2.5, y - 2.5, boxWidth + 5, cellHeight + 5);
            cairo_stroke(cr);
        }
    }
    writePicture(path, cr, surface.get());
}

void writeExposurePlot(const std::string &path, const std::string &title, const std::vector<PlotFrame> &frames,
                       const std::vector<std::string> &kinds)
{
    constexpr int kWidth = 1280, kHeight = 500;
    constexpr double kLeft = 70, kRight = 40, kTop = 92, kBottom = 58, kLegend = 56;
    constexpr double plotWidth = kWidth - kLeft - kRight, plotHeight = kHeight - kTop - kBottom;
    const DrawingCachesReleased released;
    double first = frames.empty() ? 0 : (double)frames.front().frame;
    double last = frames.empty() ? 1 : (double)frames.back().frame;
    if (last <= first) {
        first -= 1;
        last += 1;
    }
    // The value axis: the reel's range of means with a margin, at least
    // kLeastSpan levels, within 0 to 255.
    constexpr double kLeastSpan = 10;
    double low = 255, high = 0;
    for (const PlotFrame &frame : frames)
        if (frame.mean)
            for (const double value : *frame.mean) {
                low = std::min(low, value);
                high = std::max(high, value);
            }
    if (low > high) {
        low = 0;
        high = 255;
    }
    const double margin = std::max(1.0, 0.08 * (high - low));
    low -= margin;
    high += margin;
    if (high - low < kLeastSpan) {
        const double middle = (low + high) / 2;
        low = middle - kLeastSpan / 2;
        high = middle + kLeastSpan / 2;
    }
    if (low < 0) high = std::min(255.0, high - low), low = 0;
    if (high > 255) low = std::max(0.0, low - (high - 255)), high = 255;

    const double frameWidth = plotWidth / (last - first);
    auto xOf = [&](double frame) { return kLeft + (frame - first) / (last - first) * plotWidth; };
    auto yOf = [&](double value) { return kTop + plotHeight * (1 - (value - low) / (high - low)); };

    Surface surface = newPicture(path, kWidth, kHeight);
    Context context(cairo_create(surface.get()), cairo_destroy);
    cairo_t *cr = context.get();
    setColour(cr, kPlotBackground);
    cairo_paint(cr);
    drawText(cr, kLeft, 28, title, 15, kPlotText);

    // The legend: the scale, the channels, the kinds that occur, cuts.
    std::vector<bool> occurs(kinds.size(), false);
    bool cuts = false, uniform = false;
    for (const PlotFrame &frame : frames) {
        for (const uint8_t kind : frame.kinds)
            if (kind < kinds.size()) occurs[kind] = true;
        cuts = cuts || frame.cut;
        uniform = uniform || frame.uniform;
    }
    char scale[96];
    std::snprintf(scale, sizeof scale, "values %.0f to %.0f of 255", low, high);
    double x = kLeft;
    drawText(cr, x, kLegend + 4, scale, 13, kPlotText);
    x += textWidth(cr, scale, 13) + 24;
    for (int c = 0; c < 3; ++c) {
        setColour(cr, kChannels[c]);
        cairo_set_line_width(cr, 3);
        cairo_move_to(cr, x, kLegend);
        cairo_line_to(cr, x + 18, kLegend);
        cairo_stroke(cr);
        drawText(cr, x + 23, kLegend + 4, kChannelNames[c], 13, kPlotText);
        x += 23 + textWidth(cr, kChannelNames[c], 13) + 16;
    }
    x += 8;
    for (size_t k = 0; k < kinds.size(); ++k) {
        if (!occurs[k]) continue;
        drawMarker(cr, k, x + 6, kLegend);
        drawText(cr, x + 17, kLegend + 4, kinds[k], 13, kPlotText);
        x += 17 + textWidth(cr, kinds[k], 13) + 16;
    }
    if (cuts) {
        setColour(cr, kCutLine);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, std::round(x + 5) + 0.5, kLegend - 8);
        cairo_line_to(cr, std::round(x + 5) + 0.5, kLegend + 6);
        cairo_stroke(cr);
        drawText(cr, x + 13, kLegend + 4, "cut", 13, kPlotText);
        x += 13 + textWidth(cr, "cut", 13) + 16;
    }
    if (uniform) {
        setColour(cr, kUniformShade);
        cairo_rectangle(cr, x, kLegend - 8, 12, 14);
        cairo_fill(cr);
        drawText(cr, x + 17, kLegend + 4, "uniform", 13, kPlotText);
    }

    // Uniform runs shaded, each frame over its own width.
    setColour(cr, kUniformShade);
    for (const PlotFrame &frame : frames)
        if (frame.uniform) {
            const double from = std::max(kLeft, xOf((double)frame.frame - 0.5));
            const double to = std::min(kLeft + plotWidth, xOf((double)frame.frame + 0.5));
            cairo_rectangle(cr, from, kTop, to - from, plotHeight);
            cairo_fill(cr);
        }

    // Values: grid lines and labels at a round step.
    cairo_set_line_width(cr, 1);
    const double valueStep = tickStep(high - low);
    for (double value = std::ceil(low / valueStep) * valueStep; value <= high + 1e-9; value += valueStep) {
        setColour(cr, kGrid);
        cairo_move_to(cr, kLeft, std::round(yOf(value)) + 0.5);
        cairo_line_to(cr, kLeft + plotWidth, std::round(yOf(value)) + 0.5);
        cairo_stroke(cr);
        drawText(cr, kLeft - 8, yOf(value) + 4, std::to_string((int)std::lround(value)), 12, kPlotText, Align::Right);
    }
    // Frame numbers: ticks at a round step.
    const double step = tickStep(last - first);
    for (double tick = std::ceil(first / step) * step; tick <= last; tick += step) {
        const double tx = std::round(xOf(tick)) + 0.5;
        setColour(cr, kGrid);
        cairo_move_to(cr, tx, kTop);
        cairo_line_to(cr, tx, kTop + plotHeight + 5);
        cairo_stroke(cr);
        drawText(cr, tx, kTop + plotHeight + 20, std::to_string((int64_t)tick), 12, kPlotText, Align::Centre);
    }
    drawText(cr, kLeft + plotWidth / 2, kHeight - 12, "frame", 13, kPlotText, Align::Centre);
    cairo_save(cr);
    cairo_translate(cr, 20, kTop + plotHeight / 2);
    cairo_rotate(cr, -std::numbers::pi / 2);
    drawText(cr, 0, 0, "mean value (of 255)", 13, kPlotText, Align::Centre);
    cairo_restore(cr);

    // Cuts: a thin line between the frames either side.
    setColour(cr, kCutLine);
    cairo_set_line_width(cr, 1);
    for (const PlotFrame &frame : frames)
        if (frame.cut) {
            const double cx = std::round(xOf((double)frame.frame - 0.5)) + 0.5;
            cairo_move_to(cr, cx, kTop);
            cairo_line_to(cr, cx, kTop + plotHeight);
            cairo_stroke(cr);
        }

    // The problem frames: a faint line of the kind's colour over the whole
    // height, its marker at the top (one above another for several kinds).
    for (const PlotFrame &frame : frames) {
        const double fx = xOf((double)frame.frame);
        for (size_t i = 0; i < frame.kinds.size(); ++i) {
            const size_t kind = frame.kinds[i];
            if (i == 0) {
                Colour faint = markerColour(kind);
                faint.alpha = 0.35;
                setColour(cr, faint);
                cairo_set_line_width(cr, std::clamp(frameWidth / 3, 1.0, 3.0));
                cairo_move_to(cr, fx, kTop);
                cairo_line_to(cr, fx, kTop + plotHeight);
                cairo_stroke(cr);
            }
            drawMarker(cr, kind, fx, kTop - 10 - 13.0 * (double)i);
        }
    }

    // The three means, each line broken where a frame has none; a frame
    // alone between two breaks is a dot. Then green and blue again in
    // dashes that take turns with red's along each step between frames,
    // so that where the three coincide each shows in turn.
    cairo_rectangle(cr, kLeft, kTop - 2, plotWidth, plotHeight + 4);
    cairo_clip(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 2);
    auto pointOf = [&](size_t i, int c) {
        return std::pair{xOf((double)frames[i].frame), yOf((*frames[i].mean)[c])};
    };
    for (int c = 2; c >= 0; --c) {
        setColour(cr, kChannels[c]);
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!frames[i].mean) continue;
            const bool starts = i == 0 || !frames[i - 1].mean;
            const bool ends = i + 1 == frames.size() || !frames[i + 1].mean;
            const auto [px, py] = pointOf(i, c);
            if (starts && ends) {
                cairo_arc(cr, px, py, 2.5, 0, 2 * std::numbers::pi);
                cairo_fill(cr);
            } else if (starts) {
                cairo_move_to(cr, px, py);
            } else {
                cairo_line_to(cr, px, py);
                if (ends) cairo_stroke(cr);
            }
        }
    }
    constexpr double kDash[] = {6, 12};
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    for (int c = 1; c < 3; ++c) {
        setColour(cr, kChannels[c]);
        cairo_set_dash(cr, kDash, 2, c == 1 ? 12 : 6);
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            if (!frames[i].mean || !frames[i + 1].mean) continue;
            const auto [x0, y0] = pointOf(i, c);
            const auto [x1, y1] = pointOf(i + 1, c);
            cairo_move_to(cr, x0, y0);
            cairo_line_to(cr, x1, y1);
            cairo_stroke(cr);
        }
    }
    writePicture(path, cr, surface.get());
}

} // namespace cinhost
