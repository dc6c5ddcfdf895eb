// PinnedInput on Linux and other POSIX systems: the file is looked at before
// it is opened, opened non-blocking, and reached again as /proc/self/fd/N.
#include "cinhost/files/InputFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/HostRecords.h"

namespace cinhost {
namespace {

Failure notRegular(const std::string &path, mode_t mode)
{
    if (S_ISDIR(mode)) return Failure{path, "is a folder, not a file", RC_FILE_OPEN};
    return Failure{path, "is not a regular file", RC_FILE_OPEN};
}

int64_t nanoseconds(const struct timespec &time)
{
    return (int64_t)time.tv_sec * 1000000000 + time.tv_nsec;
}

} // namespace

PinnedInput::PinnedInput(const std::string &path) : path_(path)
{
    // A pipe or a device would make open() wait, or do something of its
    // own; such a name is refused before it is opened.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        const int cause = errno;
        if (cause == ENOENT) throw Failure{path, "no such file", RC_FILE_OPEN};
        throw Failure{path, "cannot open: " + openErrorWords(cause), RC_FILE_OPEN};
    }
    if (!S_ISREG(info.st_mode)) throw notRegular(path, info.st_mode);
    // Non-blocking all the same: the name may lead elsewhere by now.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Failure{path, "cannot open: " + openErrorWords(errno), RC_FILE_OPEN};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        throw notRegular(path, info.st_mode);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    stream_ = fdopen(fd, "rb");
    if (!stream_) {
        close(fd);
        throw Failure{path, "cannot open: " + openErrorWords(errno), RC_FILE_OPEN};
    }
    opened_ = identity();
    size_ = opened_.size;
    // The module opens files by name; this one leads to the open file itself
    // for as long as it is open. Without /proc, the path is checked instead.
    readerName_ = "/proc/self/fd/" + std::to_string(fd);
    struct stat reached;
    if (stat(readerName_.c_str(), &reached) != 0 || (uint64_t)reached.st_dev != opened_.device ||
        (uint64_t)reached.st_ino != opened_.file) {
        readerName_ = path;
        byName_ = true;
    }
}

PinnedInput::Identity PinnedInput::identity() const
{
    struct stat info {};
    Identity out;
    if (fstat(fileno(stream_), &info) != 0) return out;
    out.device = (uint64_t)info.st_dev;
    out.file = (uint64_t)info.st_ino;
    out.size = (uint64_t)info.st_size;
    out.modified = nanoseconds(info.st_mtim);
    return out;
}

bool PinnedInput::pathLeadsHere() const
{
    struct stat info;
    return stat(path_.c_str(), &info) == 0 && (uint64_t)info.st_dev == opened_.device &&
           (uint64_t)info.st_ino == opened_.file;
}

uint64_t PinnedInput::dataBytes(uint64_t from, uint64_t to)
{
    const int fd = fileno(stream_);
    uint64_t data = 0;
#ifdef SEEK_DATA
    for (uint64_t at = from; at < to;) {
        const off_t start = lseek(fd, (off_t)at, SEEK_DATA);
        if (start < 0) {
            // ENXIO: no data from here to the end; anything else: the file
            // system cannot tell, and all of it counts as data.
            if (errno != ENXIO) return data + (to - at);
            break;
        }
        if ((uint64_t)start >= to) break;
        off_t end = lseek(fd, start, SEEK_HOLE);
        if (end < 0 || (uint64_t)end > to) end = (off_t)to;
        data += (uint64_t)end - (uint64_t)start;
        at = (uint64_t)end;
    }
#else
    data = to > from ? to - from : 0;
#endif
    std::rewind(stream_);
    return data;
}

} // namespace cinhost
