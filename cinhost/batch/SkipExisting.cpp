// What --skip-existing trusts at an output name: only a whole file of the
// output's format.
#include "cinhost/batch/Batch.h"

#include <filesystem>
#include <system_error>

namespace cinhost {
namespace fs = std::filesystem;

ExistingOutput examineExistingOutput(const std::string &path)
{
    // Symbolic links are followed, as the output is written through them.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) return {ExistingOutput::Missing};
    if (!fs::is_regular_file(status)) return {ExistingOutput::NotAFile};
    Wholeness wholeness = Wholeness::Foreign;
    switch (kindOf(path)) {
    case Kind::Cineon: wholeness = cineonWholeness(path); break;
    case Kind::Png: wholeness = pngWholeness(path); break;
    case Kind::Ppm: wholeness = ppmWholeness(path); break;
    case Kind::Unknown: break;
    }
    if (wholeness == Wholeness::Whole) return {ExistingOutput::Whole};
    return {ExistingOutput::NotWhole, wholeness};
}

} // namespace cinhost
