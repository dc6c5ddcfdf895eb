// What --skip-existing trusts at an output name: only a whole file of the
// output's format.
#include "cinhost/batch/Batch.h"

#include <filesystem>
#include <system_error>

#include "cinhost/files/InputFile.h"
#include "cinhost/info/HeaderFacts.h"
#include "cinhost/messages/Failure.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace fs = std::filesystem;

namespace {

// A Cineon file is whole when it holds its header and its pixel data; a
// total file size that the header declares otherwise is no matter.
Wholeness cineonWholeness(const std::string &path)
{
    try {
        PinnedInput input(path);
        return isCutShort(headerFacts(readHeaderBytes(input))) ? Wholeness::CutShort : Wholeness::Whole;
    } catch (const Failure &failure) {
        return failure.code == RC_FILE_FORMAT ? Wholeness::Foreign : Wholeness::Unreadable;
    }
}

} // namespace

ExistingOutput examineExistingOutput(const std::string &path)
{
    // Symbolic links are followed, as the output is written through them.
    std::error_code error;
    const fs::file_status status = fs::status(filePath(path), error);
    if (!fs::exists(status)) return {ExistingOutput::Missing};
    if (!fs::is_regular_file(status)) return {ExistingOutput::NotAFile};
    if (fs::is_empty(filePath(path), error) && !error) return {ExistingOutput::NotWhole, Wholeness::Empty};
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
