// The stand-in host kernel: the eight host services over the operating
// system's files and memory, with every block tracked by size, tag and line.
// The checks, handle counts and tracking here are the same on every platform;
// the system calls are in HostFilesPosix.cpp or HostFilesWin32.cpp.
#include "hostkernel/HostKernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostkernel/HostFiles.h"

namespace {

struct Block {
    size_t size;
    int32_t line;
    std::wstring tag;
    size_t capacity;  // of a large block from the system; 0 for one from the heap
};

// Blocks of 8 MiB and more are whole images or large parts of one, which a
// host loading frame after frame asks for again straight away. They come
// from the system on large-page boundaries (backed by large pages where it
// allows), and a released one is kept, a few and up to a bound, for the next
// request that it fits: the pages are then not supplied and cleared afresh
// for every image. An address sanitizer build uses the heap for every block,
// so that it sees every access.
constexpr size_t kLargeBlock = size_t(8) << 20;
constexpr size_t kSpareBlocks = 8;
constexpr size_t kSpareBytes = sizeof(void *) >= 8 ? size_t(1) << 30 : size_t(256) << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLargeBlocksByDefault = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLargeBlocksByDefault = false;
#else
constexpr bool kLargeBlocksByDefault = true;
#endif
#else
constexpr bool kLargeBlocksByDefault = true;
#endif

struct Spare {
    void *block;
    size_t capacity;
};

struct Kernel {
    std::mutex lock;
    std::unordered_map<void *, Block> blocks;
    bool largeBlocks = kLargeBlocksByDefault;
    std::vector<Spare> spares;  // oldest first
    size_t spareBytes = 0;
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

// A kept block that fits a request of size bytes without wasting more than
// half as much again, taken out of the spares; null when none does. Called
// with the lock held.
void *takeSpare(Kernel &k, size_t size, size_t &capacity)
{
    size_t best = k.spares.size();
    for (size_t i = 0; i < k.spares.size(); ++i) {
        const size_t c = k.spares[i].capacity;
        if (c >= size && c - size <= size / 2 && (best == k.spares.size() || c < k.spares[best].capacity)) best = i;
    }
    if (best == k.spares.size()) return nullptr;
    void *block = k.spares[best].block;
    capacity = k.spares[best].capacity;
    k.spareBytes -= capacity;
    k.spares.erase(k.spares.begin() + (ptrdiff_t)best);
    return block;
}

// Keeps a released large block, giving the oldest ones back to the system
// to stay within the bounds; returns false when the block itself does not fit.
bool keepSpare(Kernel &k, void *block, size_t capacity, std::vector<Spare> &release)
{
    if (capacity > kSpareBytes) return false;
    while (!k.spares.empty() && (k.spares.size() >= kSpareBlocks || k.spareBytes + capacity > kSpareBytes)) {
        release.push_back(k.spares.front());
        k.spareBytes -= k.spares.front().capacity;
        k.spares.erase(k.spares.begin());
    }
    k.spares.push_back({block, capacity});
    k.spareBytes += capacity;
    return true;
}

void releaseAll(const std::vector<Spare> &release)
{
    for (const Spare &spare : release) hostfiles::releaseLarge(spare.block, spare.capacity);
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
    Kernel &k = kernel();
    void *block = nullptr;
    size_t capacity = 0;
    bool large = false;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        large = k.largeBlocks && (size_t)size >= kLargeBlock;
        if (large) block = takeSpare(k, (size_t)size, capacity);
    }
    if (large && !block) {
        capacity = hostfiles::largeBlockCapacity((size_t)size);
        block = hostfiles::allocateLarge(capacity);
    }
    // A zero-byte request still gets a distinct block of its own.
    if (!large) block = std::malloc(size > 0 ? (size_t)size : 1);
    if (!block) return nullptr;
    std::lock_guard<std::mutex> guard(k.lock);
    k.blocks.emplace(block, Block{(size_t)size, line, sourceTag ? sourceTag : L"", large ? capacity : 0});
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
    const size_t capacity = found->second.capacity;
    k.blocks.erase(found);
    std::vector<Spare> release;
    const bool kept = capacity > 0 && k.largeBlocks && keepSpare(k, block, capacity, release);
    guard.unlock();
    releaseAll(release);
    if (capacity == 0) {
        std::free(block);
    } else if (!kept) {
        hostfiles::releaseLarge(block, capacity);
    }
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

void hostKernelKeepLargeBlocks(int keep)
{
    Kernel &k = kernel();
    std::vector<Spare> release;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        k.largeBlocks = keep != 0;
        if (!k.largeBlocks) {
            release.swap(k.spares);
            k.spareBytes = 0;
        }
    }
    releaseAll(release);
}

void hostKernelResetPeak(void)
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> guard(k.lock);
    k.peakBytes = k.liveBytes;
}

} // extern "C"
