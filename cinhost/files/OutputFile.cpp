// The parts of an OutputFile that every platform shares: the named temporary
// file, its clean-up and the words of its failures.
#include "cinhost/files/OutputFile.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "cinhost/messages/Quoted.h"
#include "cinhost/platform/Interrupt.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {

OutputFile::~OutputFile()
{
    if (stream_) std::fclose(stream_);
    if (!committed_ && !temporary_.empty()) removeFileNow(temporary_.c_str());
    forgetTemporary(ticket_);
}

// ".NAME.<16 hex digits>.tmp" in the destination's folder, so that the final
// rename stays within one file system.
std::string OutputFile::newTemporaryName() const
{
    std::random_device seed;
    std::mt19937_64 random(((uint64_t)seed() << 32) ^ seed());
    const size_t slash = destination_.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? destination_ : destination_.substr(slash + 1);
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", (unsigned long long)random());
    const std::string name = "." + base + suffix;
    return slash == std::string::npos ? name : destination_.substr(0, slash + 1) + name;
}

std::string temporaryBase(const std::string &fileName)
{
    constexpr size_t kSuffix = 1 + 16 + 4; // ".<16 hex digits>.tmp"
    if (fileName.size() < 1 + 1 + kSuffix || fileName[0] != '.') return std::string();
    const size_t dot = fileName.size() - kSuffix;
    if (fileName[dot] != '.' || fileName.compare(fileName.size() - 4, 4, ".tmp") != 0) return std::string();
    for (size_t i = dot + 1; i < dot + 17; ++i)
        if (!((fileName[i] >= '0' && fileName[i] <= '9') || (fileName[i] >= 'a' && fileName[i] <= 'f')))
            return std::string();
    return fileName.substr(1, dot - 1);
}

void OutputFile::createNamedTemporary()
{
    // The name is recorded for the interrupt handlers before the file
    // exists, so that no moment has a file they do not know of.
    int cause = 0;
    for (int attempt = 0; attempt < 100 && !stream_; ++attempt) {
        temporary_ = newTemporaryName();
        ticket_ = rememberTemporary(temporary_);
        errno = 0;
        stream_ = createNewFile(temporary_);
        cause = errno;
        if (stream_) break;
        forgetTemporary(ticket_);
        ticket_ = -1;
        if (cause != EEXIST) break;
    }
    if (!stream_) {
        temporary_.clear();
        throw creationFailure(cause);
    }
    writerName_ = temporary_;
}

Failure OutputFile::creationFailure(int error) const
{
    // A folder that is there may still answer "no such file" (a file system
    // such as /proc takes no new files): that is said, not a missing folder.
    std::error_code ignored;
    const bool folderThere = std::filesystem::is_directory(filePath(folder_), ignored);
    if ((error == ENOENT || error == ENOTDIR) && !folderThere) {
        if (std::filesystem::exists(filePath(folder_), ignored))
            return Failure{target_, "cannot create: " + quoted(folder_, Quoting::Name) + " is not a folder",
                           RC_FILE_CREATE};
        return Failure{target_, "cannot create: the folder " + quoted(folder_, Quoting::Name) + " does not exist",
                       RC_FILE_CREATE};
    }
    if (error == ENOENT)
        return Failure{target_, "cannot create a file in the folder " + quoted(folder_, Quoting::Name) +
                                    ": its file system takes no new files",
                       RC_FILE_CREATE};
    std::string why = std::generic_category().message(error);
    if (error == EACCES || error == EPERM) why = "permission denied";
    if (error == EROFS) why = "read-only file system";
    return Failure{target_, "cannot create a file in the folder " + quoted(folder_, Quoting::Name) + ": " + why,
                   RC_FILE_CREATE};
}

Failure OutputFile::replaceFailure(int error) const
{
    std::string why = std::generic_category().message(error);
    if (error == EACCES || error == EPERM) why = "permission denied";
    return Failure{target_, "cannot replace the file: " + why, RC_FILE_CREATE};
}

Failure OutputFile::writeFailure() const
{
    return Failure{target_, "cannot write the file (is the disk full?)", RC_FILE_WRITE};
}

} // namespace cinhost
