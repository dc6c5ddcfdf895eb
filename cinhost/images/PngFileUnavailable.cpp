// PNG in a build without libpng (the Windows cross build, for which Debian
// ships none): each PNG conversion is refused in plain words; Cineon and
// PPM convert as usual.
#include "cinhost/messages/Failure.h"
#include "cinhost/images/ImageFiles.h"

#include "host/HostRecords.h"

namespace cinhost {

namespace {

constexpr const char *kNoPng = "PNG is not supported by this build of cinhost; use .ppm";

} // namespace

Image readPng(PinnedInput &input, uint64_t)
{
    throw Failure{input.path(), kNoPng, RC_FILE_FORMAT};
}

void writePng(std::FILE *, const Image &, const std::string &shownName)
{
    throw Failure{shownName, kNoPng, RC_FILE_FORMAT};
}

} // namespace cinhost
