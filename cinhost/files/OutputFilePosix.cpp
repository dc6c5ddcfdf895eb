// OutputFile on Linux and other POSIX systems: an unnamed file (O_TMPFILE)
// where the kernel and file system have them, else a named temporary file.
#include "cinhost/files/OutputFile.h"

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cinhost/messages/Quoted.h"

#include "cinhost/platform/Interrupt.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace {

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's rule for links in shared folders (fs.protected_symlinks),
// which cinhost keeps whether the kernel is set to or not, since it follows
// the links itself: in a sticky folder that anyone may write, such as /tmp,
// a link is followed only when it belongs to the user or to the folder's
// owner.
bool mayFollow(const std::string &link, const struct stat &linkInfo)
{
    struct stat folder;
    if (stat(folderOf(link).c_str(), &folder) != 0) return true;
    if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & S_IWOTH)) return true;
    return linkInfo.st_uid == geteuid() || linkInfo.st_uid == folder.st_uid;
}

// The file that the target names once the symbolic links of its last part
// are followed (the kernel follows those of the folders on the way). Fails
// after 40 links, as the kernel gives up with ELOOP, and at a link that the
// rule for shared folders does not let it follow.
std::string followLinks(const std::string &target)
{
    std::string current = target;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        if (!mayFollow(current, info))
            throw Failure{target, "cannot write through the symbolic link " + quoted(current, Quoting::Name) +
                                      ": it is another user's, in a shared folder (sticky, anyone may write)",
                          RC_FILE_CREATE};
        std::vector<char> text((size_t)info.st_size + 256);
        const ssize_t length = readlink(current.c_str(), text.data(), text.size());
        if (length <= 0 || (size_t)length >= text.size()) return current;
        std::string link(text.data(), (size_t)length);
        // A relative link is relative to the folder that holds it.
        const size_t slash = current.rfind('/');
        if (link[0] != '/' && slash != std::string::npos) link = current.substr(0, slash + 1) + link;
        current = link;
    }
    throw Failure{target, "cannot create: too many levels of symbolic links", RC_FILE_CREATE};
}

// Takes the lock that tells a sweep of stale temporary files that a live
// process writes this file. Where the file system has no locks, nothing is
// taken, and a sweep leaves the file alone all the same.
void lockWhileWriting(int fd)
{
    (void)flock(fd, LOCK_EX | LOCK_NB);
}

// Removes a stale temporary file: a regular file of this user's that no
// process holds locked (a live writer holds its lock until the file has
// its name). Anything else is left as it is.
void removeIfStale(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held, named;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
        unlink(path.c_str());
    close(fd);
}

} // namespace

void removeStaleTemporaries(const std::vector<std::string> &targets)
{
    // The hidden names ".NAME.<16 hex digits>.tmp" that an output of each
    // target's destination would take, by folder.
    std::map<std::string, std::set<std::string>> expected;
    for (const std::string &target : targets) {
        try {
            const std::string destination = followLinks(target);
            const size_t slash = destination.rfind('/');
            expected[folderOf(destination)].insert(slash == std::string::npos ? destination : destination.substr(slash + 1));
        } catch (const Failure &) {
            // The target itself will fail, with its own message.
        }
    }
    for (const auto &[folder, names] : expected) {
        DIR *listing = opendir(folder.c_str());
        if (!listing) continue;
        while (const dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (const std::string base = temporaryBase(name); !base.empty() && names.count(base))
                removeIfStale(folder + "/" + name);
        }
        closedir(listing);
    }
}

OutputFile::OutputFile(const std::string &target) : target_(target)
{
    destination_ = followLinks(target);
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
    lockWhileWriting(fd);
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
        throw Failure{target_, "written, but the folder " + quoted(folder_, Quoting::Name) + " could not be flushed to disk: " +
                                   std::generic_category().message(cause),
                      RC_FILE_WRITE};
}

} // namespace cinhost
