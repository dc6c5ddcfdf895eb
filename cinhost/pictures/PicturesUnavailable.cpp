// Pictures in a build without cairo (the Windows cross build, for which
// Debian ships none): the contact sheet and the plot are refused in plain
// words; check reports in text and JSON as usual.
#include "cinhost/pictures/Pictures.h"

#include "cinhost/messages/Failure.h"
#include "host/HostRecords.h"

namespace cinhost {

void checkPicturesSupported(const std::string &path)
{
    throw Failure{path, "contact sheets and plots are not supported by this build of cinhost (built without cairo)",
                  RC_FILE_FORMAT};
}

void writeContactSheet(const std::string &path, const std::string &, const std::vector<SheetCell> &)
{
    checkPicturesSupported(path);
}

void writeExposurePlot(const std::string &path, const std::string &, const std::vector<PlotFrame> &,
                       const std::vector<std::string> &)
{
    checkPicturesSupported(path);
}

} // namespace cinhost
