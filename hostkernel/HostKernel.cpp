// The stand-in host kernel: the eight host services over the operating
// system's files and memory, with every block tracked by size, tag and line
// and every open file behind a handle of the kernel's own. The checks, the
// handle table and the tracking here are the same on every platform; the
// system calls are in HostFilesPosix.cpp or HostFilesWin32.cpp. No service
// lets an exception out: a failure of the bookkeeping itself is a failure
// of that call, with nothing lost.
#include "hostkernel/HostKernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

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
// for every image. When the system refuses a block, the kept ones go back to
// it and the request is tried once more. An address sanitizer build uses the
// heap for every block, so that it sees every access.
constexpr size_t kLargeBlock = size_t(8) << 20;
constexpr size_t kKeptBlocks = 8;
constexpr size_t kKeptBytes = sizeof(void *) >= 8 ? size_t(1) << 30 : size_t(256) << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepByDefault = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepByDefault = false;
#else
constexpr bool kKeepByDefault = true;
#endif
#else
constexpr bool kKeepByDefault = true;
#endif

struct KeptBlock {
    void *block;
    size_t capacity;
};

// Kept blocks, oldest first, held in place: keeping a block and giving the
// kept ones back never allocate, so they cannot fail.
struct KeptBlocks {
    KeptBlock items[kKeptBlocks] = {};
    size_t count = 0;
    size_t bytes = 0;

    void add(KeptBlock kept)
    {
        items[count++] = kept;
        bytes += kept.capacity;
    }
    KeptBlock take(size_t index)
    {
        const KeptBlock kept = items[index];
        for (size_t i = index + 1; i < count; ++i) items[i - 1] = items[i];
        --count;
        bytes -= kept.capacity;
        return kept;
    }
};

// Handles are numbered in sequence from 65536, above the numbers that
// descriptors and standard streams have, so that one of those passed by
// mistake is refused. After INT32_MAX the numbering starts again, skipping
// handles still open: a closed handle matches no file until more than
// two thousand million further opens have been made.
constexpr int32_t kFirstHandle = 1 << 16;

// An open file behind a handle. A call on the handle holds the descriptor
// while it runs outside the lock; a close while calls are in flight makes
// the handle unknown at once and leaves the descriptor to the last of them
// to close, so that the system cannot give its number to another file that
// they would then reach.
struct OpenFile {
    int32_t descriptor;
    int32_t inFlight = 0;
    bool closing = false;
};

struct Kernel {
    std::mutex lock;
    // By address, so that the block holding an address inside it is found.
    std::map<void *, Block, std::less<>> blocks;
    bool keepLarge = kKeepByDefault;
    KeptBlocks kept;
    int64_t liveBytes = 0;
    int64_t peakBytes = 0;
    int64_t badFrees = 0;
    std::unordered_map<int32_t, OpenFile> files;
    int64_t closingFiles = 0;  // closed handles whose calls in flight have not all ended
    int32_t nextHandle = kFirstHandle;
};

Kernel &kernel()
{
    static Kernel instance;
    return instance;
}

// A handle for an open descriptor, or -1 when the table cannot take it.
int32_t issueHandle(Kernel &k, int32_t descriptor)
{
    try {
        std::lock_guard<std::mutex> guard(k.lock);
        int32_t handle;
        do {
            handle = k.nextHandle;
            k.nextHandle = handle == INT32_MAX ? kFirstHandle : handle + 1;
        } while (k.files.count(handle) != 0);
        k.files.emplace(handle, OpenFile{descriptor});
        return handle;
    } catch (...) {
        return -1;
    }
}

// The descriptor behind a handle that the kernel issued and has not closed,
// held for one call until the Held ends; -1 for any other handle.
class Held {
public:
    Held(Kernel &k, int32_t handle) : k_(k), handle_(handle)
    {
        std::lock_guard<std::mutex> guard(k.lock);
        const auto found = k.files.find(handle);
        if (found == k.files.end() || found->second.closing) return;
        ++found->second.inFlight;
        descriptor_ = found->second.descriptor;
    }
    ~Held()
    {
        if (descriptor_ < 0) return;
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(k_.lock);
            const auto found = k_.files.find(handle_);
            last = --found->second.inFlight == 0 && found->second.closing;
            if (last) {
                k_.files.erase(found);
                --k_.closingFiles;
            }
        }
        if (last) hostfiles::close(descriptor_);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    int32_t descriptor() const { return descriptor_; }

private:
    Kernel &k_;
    int32_t handle_;
    int32_t descriptor_ = -1;
};

// A kept block that fits a request of size bytes without wasting more than
// half as much again, taken out of the kept ones; null when none does.
// Called with the lock held.
void *takeKept(Kernel &k, size_t size, size_t &capacity)
{
    const KeptBlocks &kept = k.kept;
    size_t best = kept.count;
    for (size_t i = 0; i < kept.count; ++i) {
        const size_t c = kept.items[i].capacity;
        if (c >= size && c - size <= size / 2 && (best == kept.count || c < kept.items[best].capacity)) best = i;
    }
    if (best == kept.count) return nullptr;
    const KeptBlock taken = k.kept.take(best);
    capacity = taken.capacity;
    return taken.block;
}

// Keeps a released large block, moving the oldest kept ones to release to
// stay within the bounds; false when the block itself is over the bound.
// Called with the lock held.
bool keep(Kernel &k, KeptBlock block, KeptBlocks &release)
{
    if (block.capacity > kKeptBytes) return false;
    while (k.kept.count > 0 && (k.kept.count >= kKeptBlocks || k.kept.bytes + block.capacity > kKeptBytes))
        release.add(k.kept.take(0));
    k.kept.add(block);
    return true;
}

void giveBack(void *block, size_t capacity)
{
    if (capacity > 0) {
        hostfiles::releaseLarge(block, capacity);
    } else {
        std::free(block);
    }
}

void giveBackAll(const KeptBlocks &release)
{
    for (size_t i = 0; i < release.count; ++i) giveBack(release.items[i].block, release.items[i].capacity);
}

// Gives every kept block back to the system; false when none was kept.
bool giveBackKept(Kernel &k)
{
    KeptBlocks release;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        std::swap(release, k.kept);
    }
    giveBackAll(release);
    return release.count > 0;
}

// A new block: a large one from the system, with its capacity, or one from
// the heap (capacity 0). A zero-byte request still gets a distinct block.
void *newBlock(size_t size, bool large, size_t &capacity)
{
    if (!large) {
        capacity = 0;
        return std::malloc(size > 0 ? size : 1);
    }
    capacity = hostfiles::largeBlockCapacity(size);
    return hostfiles::allocateLarge(capacity);
}

// Records a block handed out; false when the record cannot be made.
bool track(Kernel &k, void *block, size_t size, int32_t line, const wchar_t *sourceTag, size_t capacity)
{
    try {
        Block record{size, line, sourceTag ? sourceTag : L"", capacity};
        std::lock_guard<std::mutex> guard(k.lock);
        k.blocks.emplace(block, std::move(record));
        k.liveBytes += (int64_t)size;
        if (k.liveBytes > k.peakBytes) k.peakBytes = k.liveBytes;
        return true;
    } catch (...) {
        return false;
    }
}

// The tag in ASCII, '?' for any other character, cut to fit out.
void narrow(const wchar_t *text, char *out, size_t room)
{
    size_t n = 0;
    for (; text && *text && n + 1 < room; ++text) out[n++] = (*text > 0 && *text < 128) ? (char)*text : '?';
    out[n] = '\0';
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
    const int32_t descriptor = hostfiles::open(fileName, mode, permission);
    if (descriptor < 0) return -1;
    const int32_t handle = issueHandle(kernel(), descriptor);
    if (handle < 0) hostfiles::close(descriptor);
    return handle;
}

int32_t HOST_CALL hostFileRead(int32_t handle, void *buffer, int32_t count)
{
    const Held held(kernel(), handle);
    const int32_t descriptor = held.descriptor();
    if (descriptor < 0 || count < 0) return -1;
    int32_t done = 0;
    while (done < count) {
        int32_t got = hostfiles::readSome(descriptor, (char *)buffer + done, count - done);
        if (got < 0) return done > 0 ? done : -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

int32_t HOST_CALL hostFileWrite(int32_t handle, const void *buffer, int32_t count)
{
    const Held held(kernel(), handle);
    const int32_t descriptor = held.descriptor();
    if (descriptor < 0 || count < 0) return -1;
    int32_t done = 0;
    while (done < count) {
        int32_t put = hostfiles::writeSome(descriptor, (const char *)buffer + done, count - done);
        if (put <= 0) return done > 0 ? done : -1;
        done += put;
    }
    return done;
}

int32_t HOST_CALL hostFileSeek(int32_t handle, int32_t offset, int32_t origin)
{
    const Held held(kernel(), handle);
    const int32_t descriptor = held.descriptor();
    if (descriptor < 0) return -1;
    if (origin != HOST_SEEK_START && origin != HOST_SEEK_CURRENT && origin != HOST_SEEK_END) return -1;
    // Unsigned, so that every offset a 32-bit header field can hold is reached.
    return hostfiles::seek(descriptor, (uint32_t)offset, origin);
}

// The handle is gone once this returns, even when the system reports an
// error in closing its descriptor. With calls on it still running on other
// threads, the descriptor is closed as the last of them ends.
int32_t HOST_CALL hostFileClose(int32_t handle)
{
    Kernel &k = kernel();
    int32_t descriptor;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        const auto found = k.files.find(handle);
        if (found == k.files.end() || found->second.closing) return -1;
        if (found->second.inFlight > 0) {
            // The last call in flight closes the descriptor.
            found->second.closing = true;
            ++k.closingFiles;
            return 0;
        }
        descriptor = found->second.descriptor;
        k.files.erase(found);
    }
    return hostfiles::close(descriptor);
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
        large = k.keepLarge && (size_t)size >= kLargeBlock;
        if (large) block = takeKept(k, (size_t)size, capacity);
    }
    if (!block) block = newBlock((size_t)size, large, capacity);
    // Refused: the kept blocks go back to the system, and the request is made once more.
    if (!block && giveBackKept(k)) block = newBlock((size_t)size, large, capacity);
    if (!block) return nullptr;
    if (!track(k, block, (size_t)size, line, sourceTag, capacity)) {
        giveBack(block, capacity);
        return nullptr;
    }
    return block;
}

int32_t HOST_CALL hostMemFree(void *block, int32_t line, const wchar_t *sourceTag)
{
    Kernel &k = kernel();
    std::unique_lock<std::mutex> guard(k.lock);
    const auto found = k.blocks.find(block);
    if (found == k.blocks.end()) {
        ++k.badFrees;
        guard.unlock();
        char tag[256];
        narrow(sourceTag, tag, sizeof tag);
        std::fprintf(stderr, "hostkernel: free of an unknown or already freed block %p at %s:%d\n", block, tag,
                     (int)line);
        return -1;
    }
    k.liveBytes -= (int64_t)found->second.size;
    const size_t capacity = found->second.capacity;
    k.blocks.erase(found);
    KeptBlocks release;
    const bool kept = capacity > 0 && k.keepLarge && keep(k, {block, capacity}, release);
    guard.unlock();
    giveBackAll(release);
    if (!kept) giveBack(block, capacity);
    return 0;
}

void *HOST_CALL hostMemFill(void *block, int32_t value, int32_t count)
{
    // Refused like a free of null: nothing is touched.
    if (!block) return nullptr;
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
    stats->openHandles = (int64_t)k.files.size() - k.closingFiles;
    stats->keptBytes = (int64_t)k.kept.bytes;
}

void hostKernelKeepLargeBlocks(int keepLarge)
{
    Kernel &k = kernel();
    KeptBlocks release;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        k.keepLarge = keepLarge != 0;
        if (!k.keepLarge) std::swap(release, k.kept);
    }
    giveBackAll(release);
}

int64_t hostKernelBlockBytesFrom(const void *address)
{
    if (!address) return 0;
    Kernel &k = kernel();
    const uintptr_t at = (uintptr_t)address;
    std::lock_guard<std::mutex> guard(k.lock);
    auto found = k.blocks.upper_bound(address);
    if (found == k.blocks.begin()) return 0;
    --found;
    const uintptr_t start = (uintptr_t)found->first;
    // A zero-byte block holds no address, not even its own.
    if (at - start >= found->second.size) return 0;
    return (int64_t)(found->second.size - (at - start));
}

void hostKernelResetPeak(void)
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> guard(k.lock);
    k.peakBytes = k.liveBytes;
}

} // extern "C"
