// The default module lookup: beside cinhost, then the installed layout.
#include "cinhost/program/ModulePath.h"

#include <filesystem>
#include <system_error>

#include "cinhost/messages/Failure.h"
#include "cinhost/messages/Quoted.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

// The module folder relative to the program's folder in an installed tree
// ("../lib/cinfilter"); empty where the module is installed beside it.
#ifndef CINHOST_MODULE_DIR
#define CINHOST_MODULE_DIR ""
#endif

namespace cinhost {

std::string defaultModulePath()
{
    const std::string folder = executableFolder();
    const std::string beside = folder + defaultModuleFileName();
    const std::string installedFolder = CINHOST_MODULE_DIR;
    if (folder.empty() || installedFolder.empty()) return beside;
    std::error_code error;
    if (std::filesystem::exists(filePath(beside), error)) return beside;
    const std::string installed =
        (filePath(folder) / filePath(installedFolder) / defaultModuleFileName()).lexically_normal().string();
    if (std::filesystem::exists(filePath(installed), error)) return installed;
    throw Failure{beside, "no filter module here nor at " + quoted(installed, Quoting::Name) + "; name one with --module",
                  RC_FILE_OPEN};
}

} // namespace cinhost
