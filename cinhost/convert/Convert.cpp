// One conversion of one file into another through the module.
#include "cinhost/convert/Convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <new>
#include <system_error>
#include <vector>

#include "cinhost/files/InputFile.h"
#include "cinhost/files/OutputFile.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/images/ImageSize.h"
#include "cinhost/messages/Quoted.h"
#include "cinhost/platform/Platform.h"

namespace cinhost {
namespace {

// Hands each row on to another sink through a byte table.
class MappedRows : public RowSink {
public:
    MappedRows(RowSink &next, const ByteTable &table, uint32_t width)
        : next_(next), table_(table), row_(3 * (size_t)width)
    {
    }
    bool putRow(size_t y, const uint8_t *rgb) noexcept override
    {
        mapBytes(row_.data(), rgb, row_.size(), table_);
        return next_.putRow(y, row_.data());
    }
    Failure failure() const override { return next_.failure(); }

private:
    RowSink &next_;
    const ByteTable &table_;
    std::vector<uint8_t> row_;
};

Failure shrankWhileRead(const std::string &path)
{
    return Failure{path, "file is cut short: it shrank while it was read", RC_FILE_READ};
}

// The image through a byte table: in place, or for a read-only view of its
// file, a copy.
Image mappedImage(Image image, const ByteTable &table, const std::string &path, uint64_t memoryBudget)
{
    if (!image.rgb.isView()) {
        mapBytes(image.rgb.data(), image.rgb.size(), table);
        return image;
    }
    if (!memoryFits(2 * (uint64_t)image.rgb.size(), memoryBudget))
        throw memoryOverBudget(path, 2 * (uint64_t)image.rgb.size(), memoryBudget);
    Image out;
    out.width = image.width;
    out.height = image.height;
    try {
        out.rgb.allocate(image.rgb.size());
    } catch (const std::bad_alloc &) {
        throw Failure{path, "not enough memory for the image", RC_NO_MEMORY};
    }
    mapBytes(out.rgb.data(), image.rgb.data(), image.rgb.size(), table);
    if (image.rgb.lost()) throw shrankWhileRead(path);
    return out;
}

// The memory of a Cineon load: the module's buffers, the host's picture
// (hostBytesPerPixel) and rows, and for a PNG output the writer's.
uint64_t cineonLoadBytes(const CinInfo &facts, uint64_t hostBytesPerPixel, bool toPng, unsigned threads)
{
    const uint64_t pixels = facts.width * (uint64_t)facts.height;
    return moduleLoadBytes(facts) + hostBytesPerPixel * pixels + 6 * (uint64_t)facts.width +
           (toPng ? pngWriterBytes(3 * pixels, threads) : 0);
}

// The query of a Cineon file about to be loaded, its pixel data checked
// against the file, and the memory of the load against the budget.
CinInfo loadableWithin(Filter &filter, PinnedInput &input, uint64_t hostBytesPerPixel, const ConvertOptions &options)
{
    const uint64_t memoryBudget = options.memoryBudget;
    const CinInfo facts = filter.loadable(input);
    filter.checkPixelData(input, facts);
    const uint64_t needed = cineonLoadBytes(facts, hostBytesPerPixel, hostBytesPerPixel > 0, options.png.threads);
    if (!memoryFits(needed, memoryBudget)) throw memoryOverBudget(input.path(), needed, memoryBudget);
    return facts;
}

// What a conversion read must still be the file it opened, and whole.
void checkInputRead(const PinnedInput &input, const Image *image)
{
    if (image && image->rgb.lost()) throw shrankWhileRead(input.path());
    input.checkUnchanged();
}

} // namespace

Kind kindOf(const std::string &path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Kind::Unknown;
    std::string extension = path.substr(dot + 1);
    for (char &c : extension) c = (char)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (extension == "cin") return Kind::Cineon;
    if (extension == "png") return Kind::Png;
    if (extension == "ppm") return Kind::Ppm;
    return Kind::Unknown;
}

const char *extensionOf(Kind kind)
{
    switch (kind) {
    case Kind::Cineon: return ".cin";
    case Kind::Png: return ".png";
    case Kind::Ppm: return ".ppm";
    default: return "";
    }
}

std::string conversionProblem(const std::string &in, const std::string &out)
{
    for (const std::string *name : {&in, &out})
        if (kindOf(*name) == Kind::Unknown) return quoted(*name, Quoting::Name) + ": unknown extension; use .cin, .png or .ppm";
    if ((kindOf(in) == Kind::Cineon) == (kindOf(out) == Kind::Cineon))
        return quoted(in, Quoting::Name) + " to " + quoted(out, Quoting::Name) +
               ": one side of a conversion must be .cin, the other .png or .ppm";
    return {};
}

uint64_t pngWriterBytes(uint64_t pictureBytes, unsigned threads)
{
    constexpr uint64_t MiB = uint64_t(1) << 20;
    return std::min<uint64_t>(16 * MiB, pictureBytes) + std::max(1u, threads) * 3 * MiB;
}

uint64_t conversionMemory(const std::string &in, const std::string &out, const ConvertOptions &options)
{
    // Opened as a conversion opens it: never waiting on a pipe or a device.
    uint8_t head[712] = {};
    size_t got = 0;
    uint64_t fileSize = 0;
    try {
        PinnedInput input(in);
        got = std::fread(head, 1, sizeof head, input.stream());
        fileSize = input.size();
    } catch (const Failure &) {
        return 0;
    }
    auto big32 = [&](size_t at) {
        return ((uint32_t)head[at] << 24) | ((uint32_t)head[at + 1] << 16) | ((uint32_t)head[at + 2] << 8) | head[at + 3];
    };
    switch (kindOf(in)) {
    case Kind::Cineon: {
        // The first channel's size and the interleave, where the header has them.
        if (got < 681) return 0;
        CinInfo facts;
        facts.width = big32(200);
        facts.height = big32(204);
        facts.interleave = head[680];
        // A file that ends before the pixel data its header declares (4
        // bytes a pixel from the image data offset) is refused as cut short
        // before anything is allocated for it: it needs no memory.
        const uint64_t area = (uint64_t)facts.width * facts.height, offset = big32(4);
        if (area > (UINT64_MAX - offset) / 4 || offset + 4 * area > fileSize) return 0;
        const bool toPng = kindOf(out) == Kind::Png;
        return cineonLoadBytes(facts, toPng ? 3 : 0, toPng, options.png.threads);
    }
    case Kind::Png:
        if (got < 24 || std::memcmp(head + 12, "IHDR", 4) != 0) return 0;
        return 3 * (uint64_t)big32(16) * big32(20);
    case Kind::Ppm: {
        // "P6", the width, the height and the largest value, each after white space.
        std::istringstream words(std::string(reinterpret_cast<const char *>(head), got));
        std::string magic;
        uint64_t width = 0, height = 0, maxval = 0;
        if (!(words >> magic >> width >> height >> maxval) || magic != "P6") return 0;
        const uint64_t samples = 3 * width * height;
        return (maxval > 255 ? 3 * samples : samples) + (options.log ? samples : 0);
    }
    default: return 0;
    }
}

void convertFile(Filter &filter, const std::string &in, const std::string &out, const ConvertOptions &options)
{
    // The same file under another name (a symbolic or hard link) would be
    // read while it is replaced: refused before any work.
    std::error_code error;
    if (std::filesystem::equivalent(filePath(in), filePath(out), error))
        throw Failure{out, "is the input file " + quoted(in, Quoting::Name) + " itself; choose another output",
                      RC_FILE_CREATE};
    const Kind from = kindOf(in), to = kindOf(out);
    const std::optional<LogTables> log =
        options.log ? std::optional<LogTables>(makeLogTables(*options.log)) : std::nullopt;
    const uint64_t budget = options.memoryBudget;
    PinnedInput input(in);
    if (from == Kind::Cineon && to == Kind::Ppm) {
        // Rows go from the module straight into the output file.
        const CinInfo facts = loadableWithin(filter, input, 0, options);
        OutputFile output(out);
        PpmRowWriter writer(output.stream(), facts.width, facts.height, out);
        if (log) {
            MappedRows mapped(writer, log->toSrgb, facts.width);
            filter.load(input, facts, mapped);
        } else {
            filter.load(input, facts, writer);
        }
        checkInputRead(input, nullptr);
        output.commit();
    } else if (from == Kind::Cineon) {
        const CinInfo facts = loadableWithin(filter, input, 3, options);
        Image image = filter.loadImage(input, facts);
        checkInputRead(input, nullptr);
        if (log) mapBytes(image.rgb.data(), image.rgb.size(), log->toSrgb);
        OutputFile output(out);
        writePng(output.stream(), image, out, options.png);
        output.commit();
    } else if (from == Kind::Png) {
        // The module saves the rows as they are read, each mapped first
        // where a curve asks (in place: the picture is the reader's own).
        readPngWhileUsed(input, budget, [&](Image &image, const RowsReady &ready) {
            size_t mapped = 0;
            const RowsReady mappedReady = [&](size_t rows) {
                if (!ready(rows)) return false;
                if (log && rows > mapped) {
                    mapBytes(image.row(mapped), (rows - mapped) * image.rowBytes(), log->toCode);
                    mapped = rows;
                }
                return true;
            };
            OutputFile output(out);
            filter.save(output.nameForWriter(), out, image, &mappedReady);
            checkInputRead(input, &image);
            output.commit();
        });
    } else {
        Image image = readPpm(input, budget);
        if (log) image = mappedImage(std::move(image), log->toCode, in, budget);
        OutputFile output(out);
        // The module opens the new, empty file by name and writes it.
        filter.save(output.nameForWriter(), out, image);
        // A mapped input is read while it is saved.
        checkInputRead(input, &image);
        output.commit();
    }
}

} // namespace cinhost
