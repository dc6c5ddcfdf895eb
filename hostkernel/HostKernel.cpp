// The stand-in host kernel: the eight host services over the operating
// system's files and the heap, with every block tracked by size, tag and line.
// The checks, handle counts and tracking here are the same on every platform;
// the system calls are in HostFilesPosix.cpp or HostFilesWin32.cpp.
#include "hostkernel/HostKernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hostkernel/HostFiles.h"

namespace {

struct Block {
    size_t size;
    int32_t line;
    std::wstring tag;
};

struct Kernel {
    std::mutex lock;
    std::unordered_map<void *, Block> blocks;
    int64_t liveBytes = 0;
    int64_t peakBytes = 0;
    int64_t badFrees = 0;
    int64_t openHandles = 0;
};

Kernel &kernel()
{
    static Kernel instance;
    return instance;
}

std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; text && *text; ++text) out += (*text < 128) ? (char)*text : '?';
    return out;
}

constexpr int32_t kAccessMask = 0x0003;
constexpr int32_t kKnownModes = kAccessMask | HOST_OPEN_CREATE | HOST_OPEN_TRUNCATE |
                                HOST_OPEN_EXCLUSIVE | HOST_OPEN_BINARY;
constexpr int32_t kKnownPermissions = HOST_PERMIT_READ | HOST_PERMIT_WRITE;

} // namespace

extern "C" {

int32_t HOST_CALL hostFileOpen(const char *fileName, int32_t mode, int32_t permission)
{
    if (!fileName || (mode & ~kKnownModes) || (permission & ~kKnownPermissions)) return -1;
    if ((mode & kAccessMask) == kAccessMask) return -1;
    int32_t handle = hostfiles::open(fileName, mode, permission);
    if (handle < 0) return -1;
    std::lock_guard<std::mutex> guard(kernel().lock);
    ++kernel().openHandles;
    return handle;
}

int32_t HOST_CALL hostFileRead(int32_t handle, void *buffer, int32_t count)
{
    if (handle < 0 || count < 0) return -1;
    int32_t done = 0;
    while (done < count) {
        int32_t got = hostfiles::readSome(handle, (char *)buffer + done, count - done);
        if (got < 0) return done > 0 ? done : -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

int32_t HOST_CALL hostFileWrite(int32_t handle, const void *buffer, int32_t count)
{
    if (handle < 0 || count < 0) return -1;
    int32_t done = 0;
    while (done < count) {
        int32_t put = hostfiles::writeSome(handle, (const char *)buffer + done, count - done);
        if (put <= 0) return done > 0 ? done : -1;
        done += put;
    }
    return done;
}

int32_t HOST_CALL hostFileSeek(int32_t handle, int32_t offset, int32_t origin)
{
    if (handle < 0) return -1;
    if (origin != HOST_SEEK_START && origin != HOST_SEEK_CURRENT && origin != HOST_SEEK_END) return -1;
    // Unsigned, so that every offset a 32-bit header field can hold is reached.
    return hostfiles::seek(handle, (uint32_t)offset, origin);
}

int32_t HOST_CALL hostFileClose(int32_t handle)
{
    if (handle < 0 || hostfiles::close(handle) != 0) return -1;
    std::lock_guard<std::mutex> guard(kernel().lock);
    --kernel().openHandles;
    return 0;
}

void *HOST_CALL hostMemAlloc(int32_t size, int32_t kind, int32_t line, const wchar_t *sourceTag)
{
    (void)kind;
    if (size < 0) return nullptr;
    // A zero-byte request still gets a distinct block of its own.
    void *block = std::malloc(size > 0 ? (size_t)size : 1);
    if (!block) return nullptr;
    Kernel &k = kernel();
    std::lock_guard<std::mutex> guard(k.lock);
    k.blocks.emplace(block, Block{(size_t)size, line, sourceTag ? sourceTag : L""});
    k.liveBytes += size;
    if (k.liveBytes > k.peakBytes) k.peakBytes = k.liveBytes;
    return block;
}

int32_t HOST_CALL hostMemFree(void *block, int32_t line, const wchar_t *sourceTag)
{
    Kernel &k = kernel();
    std::unique_lock<std::mutex> guard(k.lock);
    auto found = k.blocks.find(block);
    if (found == k.blocks.end()) {
        ++k.badFrees;
        guard.unlock();
        std::fprintf(stderr, "hostkernel: free of an unknown or already freed block %p at %s:%d\n",
                     block, narrow(sourceTag).c_str(), (int)line);
        return -1;
    }
    k.liveBytes -= (int64_t)found->second.size;
    k.blocks.erase(found);
    guard.unlock();
    std::free(block);
    return 0;
}

void *HOST_CALL hostMemFill(void *block, int32_t value, int32_t count)
{
    if (count > 0) std::memset(block, value, (size_t)count);
    return block;
}

void hostKernelStats(HostKernelStats *stats)
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> guard(k.lock);
    stats->liveBlocks = (int64_t)k.blocks.size();
    stats->liveBytes = k.liveBytes;
    stats->peakBytes = k.peakBytes;
    stats->badFrees = k.badFrees;
    stats->openHandles = k.openHandles;
}

void hostKernelResetPeak(void)
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> guard(k.lock);
    k.peakBytes = k.liveBytes;
}

} // extern "C"
