// The names of the PNG writer's compression choices, as the command line
// takes them.
#include "cinhost/images/ImageFiles.h"

namespace cinhost {
namespace {

constexpr struct {
    PngCompression compression;
    const char *name;
} kNames[] = {{PngCompression::Fast, "fast"}, {PngCompression::Default, "default"}, {PngCompression::Small, "small"}};

} // namespace

const char *pngCompressionName(PngCompression compression)
{
    for (const auto &entry : kNames)
        if (entry.compression == compression) return entry.name;
    return "";
}

std::optional<PngCompression> pngCompressionNamed(const std::string &name)
{
    for (const auto &entry : kNames)
        if (name == entry.name) return entry.compression;
    return std::nullopt;
}

} // namespace cinhost
