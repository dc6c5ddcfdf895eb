// OutputFile on Linux and other POSIX systems: an unnamed file (O_TMPFILE)
// where the kernel and file system have them, else a named temporary file.
#include "cinhost/files/OutputFile.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cinhost/platform/Interrupt.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace {

// The file that path names once the symbolic links of its last part are
// followed (the kernel follows those of the folders on the way); empty after
// 40 links, as the kernel gives up with ELOOP.
std::string followLinks(const std::string &path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::vector<char> text((size_t)info.st_size + 256);
        const ssize_t length = readlink(current.c_str(), text.data(), text.size());
        if (length <= 0 || (size_t)length >= text.size()) return current;
        std::string link(text.data(), (size_t)length);
        // A relative link is relative to the folder that holds it.
        const size_t slash = current.rfind('/');
        if (link[0] != '/' && slash != std::string::npos) link = current.substr(0, slash + 1) + link;
        current = link;
    }
    return std::string();
}

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

OutputFile::OutputFile(const std::string &target) : target_(target)
{
    destination_ = followLinks(target);
    if (destination_.empty()) throw Failure{target, "cannot create: too many levels of symbolic links", RC_FILE_CREATE};
    folder_ = folderOf(destination_);
    struct stat info;
    if (stat(destination_.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw Failure{target, "is a folder, not a file", RC_FILE_CREATE};
        // A device or a pipe would be replaced by a plain file, not written.
        if (!S_ISREG(info.st_mode)) throw Failure{target, "is not a regular file", RC_FILE_CREATE};
        if (access(destination_.c_str(), W_OK) != 0) {
            const int cause = errno;
            throw Failure{target, std::string("cannot write: ") +
                                      (cause == EROFS ? "read-only file system" : "permission denied"),
                          RC_FILE_CREATE};
        }
        replacing_ = true;
        mode_ = info.st_mode & 07777;
        owner_ = info.st_uid;
        group_ = info.st_gid;
    }
    if (!testWantsNamedTemporary()) openUnnamed();
    if (!stream_) createNamedTemporary();
}

void OutputFile::openUnnamed()
{
#ifdef O_TMPFILE
    const int fd = open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        // No unnamed files in this kernel (EISDIR) or file system (EOPNOTSUPP).
        if (errno == EOPNOTSUPP || errno == EISDIR) return;
        throw creationFailure(errno);
    }
    // The module opens the file by this name; without /proc there is none.
    writerName_ = "/proc/self/fd/" + std::to_string(fd);
    stream_ = access(writerName_.c_str(), W_OK) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!stream_) {
        close(fd);
        writerName_.clear();
        return;
    }
    unnamed_ = true;
#endif
}

void OutputFile::commit()
{
    const int fd = fileno(stream_);
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) throw writeFailure();
    if (replacing_) {
        // As cp keeps an existing file's owner and mode. Only root may give
        // a file away; anyone may keep their own, so a failure is no error.
        if (fchown(fd, owner_, group_) != 0) {
        }
        if (fchmod(fd, mode_) != 0) throw replaceFailure(errno);
    }
    if (fsync(fd) != 0) throw writeFailure();
    if (unnamed_) {
        takeTargetName();
    } else if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        throw replaceFailure(errno);
    }
    committed_ = true;
    forgetTemporary(ticket_);
    ticket_ = -1;
    std::fclose(stream_);
    stream_ = nullptr;
    syncFolder();
}

// A new target takes its name in one link; an existing one is replaced by a
// rename from a temporary name, which the file gets only now that it is
// complete and on disk.
void OutputFile::takeTargetName()
{
    if (linkat(AT_FDCWD, writerName_.c_str(), AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) throw replaceFailure(errno);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = newTemporaryName();
        ticket_ = rememberTemporary(temporary_);
        if (linkat(AT_FDCWD, writerName_.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        const int cause = errno;
        forgetTemporary(ticket_);
        ticket_ = -1;
        temporary_.clear();
        if (cause != EEXIST) throw replaceFailure(cause);
    }
    if (temporary_.empty()) throw replaceFailure(EEXIST);
    if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) throw replaceFailure(errno);
}

// The new name is on disk only once its folder is; some file systems cannot
// flush a folder (EINVAL), and there is then nothing more to do.
void OutputFile::syncFolder() const
{
    const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const int result = fsync(fd);
    const int cause = errno;
    close(fd);
    if (result != 0 && cause != EINVAL)
        throw Failure{target_, "written, but the folder " + folder_ + " could not be flushed to disk: " +
                                   std::generic_category().message(cause),
                      RC_FILE_WRITE};
}

} // namespace cinhost
