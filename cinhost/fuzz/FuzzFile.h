// Fuzz inputs as files for the host's readers, which open files by name: an
// in-memory file (memfd) reached as /proc/self/fd/N, rewritten per input;
// and the checks that the targets share.
#pragma once

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "cinhost/files/InputFile.h"
#include "cinhost/images/ImageFiles.h"

namespace cinhostfuzz {

class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("cinhost-fuzz", MFD_CLOEXEC)), path_("/proc/self/fd/" + std::to_string(fd_))
    {
        if (fd_ < 0) std::abort();
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    // Makes the file hold exactly these bytes.
    void hold(const uint8_t *data, size_t size)
    {
        if (ftruncate(fd_, 0) != 0 || (size && pwrite(fd_, data, size, 0) != (ssize_t)size)) std::abort();
    }
    // A stream that writes the file from its start, for the writers.
    std::FILE *rewrite()
    {
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
        std::FILE *stream = fdopen(dup(fd_), "wb");
        if (!stream) std::abort();
        return stream;
    }
    const std::string &path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// A failed check: the fuzzer reports the input and keeps it.
[[noreturn]] inline void checkFailed(const char *what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

// The PNG written at path reads back to exactly the picture's pixels.
inline void checkReadsBack(const std::string &path, const cinhost::Image &image)
{
    cinhost::PinnedInput written(path);
    const cinhost::Image back = cinhost::readPng(written);
    if (back.width != image.width || back.height != image.height ||
        std::memcmp(back.rgb.data(), image.rgb.data(), image.rgb.size()) != 0)
        checkFailed("the written PNG does not read back to the same pixels");
}

} // namespace cinhostfuzz
