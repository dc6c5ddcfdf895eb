// The in-memory kernel's eight host services: files in memory, calls logged, faults on request.
#include "tests/support/TestKernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

namespace testkernel {
namespace {

// Holds the one kernel that the host services act on, and implements those services over files and
// blocks in memory. Each service fetches the current kernel, does its work or applies a requested
// fault, and logs an event if logging is on. File calls resolve their handle through a shared
// lookup that records misuse as an error instead of stopping. Replacing the kernel at both ends of
// a Scope discards its files, handles, counters and live blocks together, so references to an old
// kernel must not outlive that.
std::unique_ptr<Kernel> &slot()
{
    static std::unique_ptr<Kernel> kernel = std::make_unique<Kernel>();
    return kernel;
}

// Records a call on a handle that is not open; kept apart from find, whose
// good path is a few compares on every file call.
[[gnu::noinline]] void badHandle(Kernel &k, int32_t handle)
{
    k.errors.push_back("use of a handle that is not open: " + std::to_string(handle));
}

// The handle is an index into handles, whose entries stay after a close with open cleared; a
// second close therefore lands in errors. The returned pointer holds only until the next open,
// which may move the vector.
Kernel::Handle *find(Kernel &k, int32_t handle)
{
    if (handle >= 0 && (size_t)handle < k.handles.size() && k.handles[(size_t)handle].open)
        return &k.handles[(size_t)handle];
    badHandle(k, handle);
    return nullptr;
}

// The tag as the kernel keeps it: none in lean mode, which copies no tag.
std::wstring tagOf(const Kernel &k, const wchar_t *tag)
{
    if (!k.logEvents || !tag) return {};
    return tag;
}

// A mismatch is only recorded, and the allocation or release still goes ahead. A missing tag
// counts as a mismatch when one is required.
void checkTag(Kernel &k, const wchar_t *tag, const char *what)
{
    if (k.requiredTag && (!tag || std::wcscmp(tag, k.requiredTag) != 0))
        k.errors.push_back(std::string(what) + " with another source tag");
}

} // namespace

Kernel &current() { return *slot(); }

Kernel::~Kernel()
{
    for (const LiveBlock &b : live) std::free(const_cast<void *>(b.block));
}

// Nested scopes do not restore the outer kernel: the inner one replaces it, and leaving the inner
// one installs another empty kernel.
Scope::Scope() { slot() = std::make_unique<Kernel>(); }
Scope::~Scope() { slot() = std::make_unique<Kernel>(); }

// This bypasses the open counter, the faults and the event log, so it does not shift failOpenAt.
// The handle is read-only, and an unknown name gives -1.
int32_t Kernel::openForHost(const std::string &name)
{
    auto file = files.find(name);
    if (file == files.end()) return -1;
    handles.push_back(Handle{&file->second, 0, true, false});
    return (int32_t)handles.size() - 1;
}

int Kernel::openHandleCount() const
{
    int n = 0;
    for (const Handle &h : handles) n += h.open;
    return n;
}

// Counts logged close calls, failed ones included, so a double close gives 2. With logEvents off
// the answer is 0.
int Kernel::closesOf(int32_t handle) const
{
    int n = 0;
    for (const Event &e : events) n += e.call == Call::Close && e.handle == handle;
    return n;
}

std::vector<Event> Kernel::eventsOf(Call call) const
{
    std::vector<Event> out;
    for (const Event &e : events)
        if (e.call == call) out.push_back(e);
    return out;
}

} // namespace testkernel

using testkernel::Call;
using testkernel::current;

extern "C" {

int32_t HOST_CALL hostFileOpen(const char *fileName, int32_t mode, int32_t permission)
{
    auto &k = current();
    // Counting before the comparison makes the fault numbers 1-based: failOpenAt 1 hits the first
    // open.
    ++k.opens;
    int32_t handle = -1;
    bool write = (mode & 3) != 0;
    if (fileName && k.opens == k.failOpenAt) ++k.faultsHit;
    if (fileName && k.opens != k.failOpenAt) {
        std::string name(fileName);
        if (k.files.count(name) || (mode & HOST_OPEN_CREATE)) {
            // Indexing creates an empty file when the name is new. Map entries don't move when
            // others are added, so the pointer kept in the handle stays valid.
            std::vector<uint8_t> &data = k.files[name];
            if (mode & HOST_OPEN_TRUNCATE) data.clear();
            k.handles.push_back({&data, 0, true, write});
            handle = (int32_t)k.handles.size() - 1;
        }
    }
    if (k.logEvents) k.events.push_back({.call = Call::Open, .result = handle, .mode = mode, .permission = permission});
    return handle;
}

int32_t HOST_CALL hostFileRead(int32_t handle, void *buffer, int32_t count)
{
    auto &k = current();
    ++k.reads;
    int32_t result = -1;
    if (auto *h = testkernel::find(k, handle); h && count >= 0) {
        const auto &data = *h->data;
        // A seek may leave the position past the end; without this test the unsigned subtraction
        // would wrap to a huge count.
        size_t available = h->position < data.size() ? data.size() - h->position : 0;
        size_t n = std::min<size_t>((size_t)count, available);
        // A read that would move nothing anyway, such as one at the end of the file, is not
        // counted as a fault hit.
        if (k.reads == k.failReadAt && n) {
            // The signed type lets the difference go below zero before it is clamped: 4 bytes with
            // shortBy 10 gives 0, and 100 with shortBy 1 gives 99.
            n = (size_t)std::max<int64_t>(0, (int64_t)n - k.shortBy);
            ++k.faultsHit;
        }
        if (n) std::memcpy(buffer, data.data() + h->position, n);
        h->position += n;
        result = (int32_t)n;
    }
    if (k.logEvents) k.events.push_back({.call = Call::Read, .handle = handle, .count = count, .result = result});
    return result;
}

int32_t HOST_CALL hostFileWrite(int32_t handle, const void *buffer, int32_t count)
{
    auto &k = current();
    ++k.writes;
    int32_t result = -1;
    if (auto *h = testkernel::find(k, handle); h && count >= 0 && h->writable) {
        auto &data = *h->data;
        size_t n = (size_t)count;
        if (k.writes == k.failWriteAt && n) {
            n = (size_t)std::max<int64_t>(0, (int64_t)n - k.shortBy);
            ++k.faultsHit;
        }
        // Writing past the end fills the gap with zeros: a 10-byte file written with 4 bytes at
        // position 2048 grows to 2052. The resize must come before data() is taken, as it may move
        // the bytes.
        if (data.size() < h->position + n) data.resize(h->position + n);
        if (n) std::memcpy(data.data() + h->position, buffer, n);
        h->position += n;
        result = (int32_t)n;
    }
    if (k.logEvents) k.events.push_back({.call = Call::Write, .handle = handle, .count = count, .result = result});
    return result;
}

int32_t HOST_CALL hostFileSeek(int32_t handle, int32_t offset, int32_t origin)
{
    auto &k = current();
    int32_t result = -1;
    if (auto *h = testkernel::find(k, handle)) {
        size_t base = origin == 0 ? 0 : origin == 1 ? h->position : h->data->size();
        // The offset is taken as unsigned, so from origin 0 a negative int32_t reaches positions
        // from 2 GiB up. No bound is checked: a seek past the end succeeds, and a read there
        // returns 0 bytes.
        h->position = base + (uint32_t)offset;
        result = 0;
    }
    if (k.logEvents)
        k.events.push_back({.call = Call::Seek, .handle = handle, .count = offset, .result = result, .origin = origin});
    return result;
}

int32_t HOST_CALL hostFileClose(int32_t handle)
{
    auto &k = current();
    ++k.closes;
    int32_t result = -1;
    if (auto *h = testkernel::find(k, handle)) {
        h->open = false;
        result = 0;
    }
    if (k.logEvents) k.events.push_back({.call = Call::Close, .handle = handle, .result = result});
    return result;
}

void *HOST_CALL hostMemAlloc(int32_t size, int32_t kind, int32_t line, const wchar_t *sourceTag)
{
    auto &k = current();
    ++k.allocs;
    testkernel::checkTag(k, sourceTag, "allocation");
    void *block = nullptr;
    // The sum is 64-bit, so it can't overflow int32_t. With a limit of 1000 and 900 bytes live,
    // 100 more is granted and 101 is refused; a refusal for this reason doesn't add to faultsHit.
    const bool overLimit = k.maxLiveBytes > 0 && k.liveBytes + size > k.maxLiveBytes;
    if (size >= 0 && k.allocs == k.failAllocAt) ++k.faultsHit;
    if (size >= 0 && k.allocs != k.failAllocAt && !overLimit) {
        // A request for 0 bytes still gets a real block, so its caller doesn't mistake it for a
        // refusal. It adds 0 to liveBytes.
        block = std::malloc(size > 0 ? (size_t)size : 1);
        k.live.push_back({block, size, line, testkernel::tagOf(k, sourceTag)});
        k.liveBytes += size;
        k.peakBytes = std::max(k.peakBytes, k.liveBytes);
    }
    if (k.logEvents)
        k.events.push_back({.call = Call::Alloc, .count = size, .block = block, .line = line,
                            .tag = testkernel::tagOf(k, sourceTag), .kind = kind});
    return block;
}

int32_t HOST_CALL hostMemFree(void *block, int32_t line, const wchar_t *sourceTag)
{
    auto &k = current();
    ++k.frees;
    testkernel::checkTag(k, sourceTag, "release");
    int32_t size = 0, result = 0;
    // Looking the block up first means that a pointer without a live entry is recorded as an error
    // and never reaches std::free.
    auto found = std::find_if(k.live.begin(), k.live.end(),
                              [block](const testkernel::LiveBlock &b) { return b.block == block; });
    if (found == k.live.end()) {
        k.errors.push_back("free of a block that is not live");
        result = -1;
    } else {
        // The size is copied out before the erase, which invalidates found, because the event
        // below still needs it.
        size = found->size;
        k.liveBytes -= size;
        k.live.erase(found);
        std::free(block);
    }
    if (k.logEvents)
        k.events.push_back({.call = Call::Free, .count = size, .result = result, .block = block, .line = line,
                            .tag = testkernel::tagOf(k, sourceTag)});
    return result;
}

void *HOST_CALL hostMemFill(void *block, int32_t value, int32_t count)
{
    auto &k = current();
    // Fills need both switches on to be logged, and their event carries the fill value in result.
    // A count of zero or less is logged too, though it writes nothing.
    if (k.logFills && k.logEvents)
        k.events.push_back({.call = Call::Fill, .count = count, .result = value, .block = block});
    if (count > 0) std::memset(block, value, (size_t)count);
    return block;
}

} // extern "C"
