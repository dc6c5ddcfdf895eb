// One conversion of one file into another through the module.
#include "cinhost/convert/Convert.h"

#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "cinhost/images/ImageFiles.h"
#include "cinhost/files/OutputFile.h"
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

// A copy of the image through a byte table (the image read may be a
// read-only view of its file).
Image mappedImage(const Image &image, const ByteTable &table, const std::string &path)
{
    Image out;
    out.width = image.width;
    out.height = image.height;
    try {
        out.rgb.allocate(image.rgb.size());
    } catch (const std::bad_alloc &) {
        throw Failure{path, "not enough memory for the image", RC_NO_MEMORY};
    }
    mapBytes(out.rgb.data(), image.rgb.data(), image.rgb.size(), table);
    return out;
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
        if (kindOf(*name) == Kind::Unknown) return *name + ": unknown extension; use .cin, .png or .ppm";
    if ((kindOf(in) == Kind::Cineon) == (kindOf(out) == Kind::Cineon))
        return in + " to " + out + ": one side of a conversion must be .cin, the other .png or .ppm";
    return {};
}

void convertFile(Filter &filter, const std::string &in, const std::string &out, const ConvertOptions &options)
{
    // The same file under another name (a symbolic or hard link) would be
    // read while it is replaced: refused before any work.
    std::error_code error;
    if (std::filesystem::equivalent(filePath(in), filePath(out), error))
        throw Failure{out, "is the input file " + in + " itself; choose another output", RC_FILE_CREATE};
    const Kind from = kindOf(in), to = kindOf(out);
    const std::optional<LogTables> log =
        options.log ? std::optional<LogTables>(makeLogTables(*options.log)) : std::nullopt;
    if (from == Kind::Cineon && to == Kind::Ppm) {
        // Rows go from the module straight into the output file.
        const CinInfo facts = filter.loadable(in);
        OutputFile output(out);
        PpmRowWriter writer(output.stream(), facts.width, facts.height, out);
        if (log) {
            MappedRows mapped(writer, log->toSrgb, facts.width);
            filter.load(in, facts, mapped);
        } else {
            filter.load(in, facts, writer);
        }
        output.commit();
    } else if (from == Kind::Cineon) {
        Image image = filter.load(in);
        if (log) mapBytes(image.rgb.data(), image.rgb.size(), log->toSrgb);
        OutputFile output(out);
        writePng(output.stream(), image, out, options.png);
        output.commit();
    } else {
        Image image = from == Kind::Png ? readPng(in) : readPpm(in);
        if (log) image = mappedImage(image, log->toCode, in);
        OutputFile output(out);
        // The module opens the new, empty file by name and writes it.
        filter.save(output.nameForWriter(), out, image);
        output.commit();
    }
}

} // namespace cinhost
