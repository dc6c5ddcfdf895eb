// File services over POSIX descriptors.
#include "hostkernel/HostFiles.h"

#include <cerrno>

#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/HostServices.h"

namespace hostfiles {

int32_t open(const char *fileName, int32_t mode, int32_t permission)
{
    // Only regular files: what already exists as something else is refused
    // without being opened (opening a device may act on it, opening a FIFO
    // disturbs its peer). Non-blocking, so that a file replaced by a FIFO in
    // between cannot make the open wait for a writer; fstat then decides.
    struct stat info;
    if (::stat(fileName, &info) == 0 && !S_ISREG(info.st_mode)) return -1;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (mode & (HOST_OPEN_WRITE | HOST_OPEN_READ_WRITE)) {
    case HOST_OPEN_READ: flags |= O_RDONLY; break;
    case HOST_OPEN_WRITE: flags |= O_WRONLY; break;
    default: flags |= O_RDWR; break;
    }
    if (mode & HOST_OPEN_CREATE) flags |= O_CREAT;
    if (mode & HOST_OPEN_TRUNCATE) flags |= O_TRUNC;
    if (mode & HOST_OPEN_EXCLUSIVE) flags |= O_EXCL;
    // The bits are the Windows CRT's, where every file is readable and
    // "writable" means read-write; the umask narrows them as usual.
    mode_t rights = 0;
    if (permission & HOST_PERMIT_READ) rights |= S_IRUSR | S_IRGRP | S_IROTH;
    if (permission & HOST_PERMIT_WRITE) rights |= S_IRUSR | S_IRGRP | S_IROTH | S_IWUSR | S_IWGRP | S_IWOTH;
    int fd = ::open(fileName, flags, rights);
    if (fd < 0) return -1;
    // A regular file's transfers block as usual once it is open.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int32_t readSome(int32_t descriptor, void *buffer, int32_t count)
{
    for (;;) {
        ssize_t got = ::read(descriptor, buffer, (size_t)count);
        if (got < 0 && errno == EINTR) continue;
        return got < 0 ? -1 : (int32_t)got;
    }
}

int32_t writeSome(int32_t descriptor, const void *buffer, int32_t count)
{
    for (;;) {
        ssize_t put = ::write(descriptor, buffer, (size_t)count);
        if (put < 0 && errno == EINTR) continue;
        return put < 0 ? -1 : (int32_t)put;
    }
}

int32_t seek(int32_t descriptor, uint32_t offset, int32_t origin)
{
    int whence = origin == HOST_SEEK_START ? SEEK_SET : origin == HOST_SEEK_CURRENT ? SEEK_CUR : SEEK_END;
    return lseek(descriptor, (off_t)offset, whence) < 0 ? -1 : 0;
}

int32_t close(int32_t descriptor) { return ::close(descriptor) == 0 ? 0 : -1; }

namespace {

constexpr size_t kLargePage = size_t(2) << 20;

} // namespace

size_t largeBlockCapacity(size_t size)
{
    return size > SIZE_MAX - kLargePage ? 0 : (size + kLargePage - 1) / kLargePage * kLargePage;
}

void *allocateLarge(size_t capacity)
{
    if (capacity == 0 || capacity > SIZE_MAX - kLargePage) return nullptr;
    // One large page more than asked, so that the block can start on a
    // large-page boundary; the unused head and tail are given back.
    void *raw = mmap(nullptr, capacity + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = ((uintptr_t)raw + kLargePage - 1) & ~(uintptr_t)(kLargePage - 1);
    const size_t head = start - (uintptr_t)raw;
    if (head) munmap(raw, head);
    if (kLargePage - head) munmap((void *)(start + capacity), kLargePage - head);
#ifdef MADV_HUGEPAGE
    madvise((void *)start, capacity, MADV_HUGEPAGE);
#endif
    return (void *)start;
}

void releaseLarge(void *block, size_t capacity)
{
    if (block) munmap(block, capacity);
}

} // namespace hostfiles
