// The host's input files, checked and opened with plain reasons.
#include "cinhost/files/InputFile.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cinhost/messages/Failure.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {

std::string openErrorWords(int error)
{
    if (error == EACCES || error == EPERM) return "permission denied";
    return std::generic_category().message(error);
}

void checkInputFile(const std::string &path)
{
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(filePath(path), error);
    if (status.type() == std::filesystem::file_type::not_found)
        throw Failure{path, "no such file", RC_FILE_OPEN};
    if (status.type() == std::filesystem::file_type::directory)
        throw Failure{path, "is a folder, not a file", RC_FILE_OPEN};
    if (error) throw Failure{path, "cannot open: " + error.message(), RC_FILE_OPEN};
}

std::FILE *openInputFile(const std::string &path)
{
    checkInputFile(path);
    errno = 0;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) throw Failure{path, "cannot open: " + openErrorWords(errno), RC_FILE_OPEN};
    return file;
}

} // namespace cinhost
