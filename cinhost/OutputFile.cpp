/*
 * Creates a uniquely named temporary file beside the target, lets a writer fill it, and renames it
 * over the target in commit(). The committed_ flag decides the ending: until the rename has
 * succeeded, the destructor deletes the temporary file, so an exception anywhere between leaves
 * the old target as it was.
 */
#include "cinhost/OutputFile.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "cinhost/Failure.h"
#include "cinhost/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace fs = std::filesystem;

namespace {

std::string createError(int error)
{
    if (error == EACCES || error == EPERM || error == EROFS) return "permission denied";
    if (error == ENOENT) return "the folder does not exist";
    if (error == ENOTDIR) return "the folder does not exist";
    return std::generic_category().message(error);
}

} // namespace

OutputFile::OutputFile(const std::string &target) : target_(target)
{
    std::error_code error;
    if (fs::is_directory(target, error)) throw Failure{target, "is a folder, not a file", RC_FILE_CREATE};
    const fs::path where(target);
    const fs::path folder = where.parent_path();
    // A new name in the target's own folder, so that the final rename stays
    // within one file system, and never one that exists already.
    std::random_device seed;
    // Two 32-bit draws make the 64-bit seed. For "out/a.png" the name becomes "out/.a.png.", 16
    // hex digits and ".tmp".
    std::mt19937_64 random(((uint64_t)seed() << 32) ^ seed());
    for (int attempt = 0; attempt < 100 && !stream_; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", (unsigned long long)random());
        std::string name(1, '.');
        name += where.filename().string();
        name += suffix;
        temporary_ = (folder.empty() ? fs::path(name) : folder / name).string();
        errno = 0;
        stream_ = createNewFile(temporary_);
        // Only a name already taken is worth another try; any other error would repeat.
        if (!stream_ && errno != EEXIST) break;
    }
    if (!stream_) {
        const int cause = errno;
        temporary_.clear();
        throw Failure{target, "cannot create: " + createError(cause), RC_FILE_CREATE};
    }
}

OutputFile::~OutputFile()
{
    if (stream_) std::fclose(stream_);
    if (!committed_ && !temporary_.empty()) {
        std::error_code ignored;
        fs::remove(temporary_, ignored);
    }
}

void OutputFile::closeStream()
{
    if (!stream_) return;
    const bool failed = std::ferror(stream_) != 0;
    const bool closeFailed = std::fclose(stream_) != 0;
    // Cleared before the throw, so that the destructor does not close the stream a second time.
    stream_ = nullptr;
    if (failed || closeFailed) throw Failure{target_, "cannot write the file (is the disk full?)", RC_FILE_WRITE};
}

void OutputFile::commit()
{
    // Closing flushes the last buffered bytes, so a full disk is noticed before the target is
    // replaced.
    closeStream();
    std::string error;
    if (!replaceFile(temporary_, target_, error))
        throw Failure{target_, "cannot replace the file: " + error, RC_FILE_CREATE};
    committed_ = true;
}

} // namespace cinhost
