#include "tests/support/TestKernel.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

namespace testkernel {
namespace {

std::unique_ptr<Kernel> &slot()
{
    static std::unique_ptr<Kernel> kernel = std::make_unique<Kernel>();
    return kernel;
}

Kernel::Handle *find(Kernel &k, int32_t handle)
{
    if (handle < 0 || (size_t)handle >= k.handles.size() || !k.handles[(size_t)handle].open) {
        k.errors.push_back("use of a handle that is not open: " + std::to_string(handle));
        return nullptr;
    }
    return &k.handles[(size_t)handle];
}

void logEvent(Kernel &k, Event &e)
{
    if (k.logEvents) k.events.push_back(std::move(e));
}

void checkTag(Kernel &k, const wchar_t *tag, const char *what)
{
    if (k.requiredTag && (!tag || std::wcscmp(tag, k.requiredTag) != 0))
        k.errors.push_back(std::string(what) + " with another source tag");
}

} // namespace

Kernel &current() { return *slot(); }

Kernel::~Kernel()
{
    for (auto &entry : live) std::free(const_cast<void *>(entry.first));
}

Scope::Scope() { slot() = std::make_unique<Kernel>(); }
Scope::~Scope() { slot() = std::make_unique<Kernel>(); }

int32_t Kernel::openForHost(const std::string &name)
{
    if (!files.count(name)) return -1;
    handles.push_back(Handle{name, 0, true, false});
    return (int32_t)handles.size() - 1;
}

int Kernel::openHandleCount() const
{
    int n = 0;
    for (const Handle &h : handles) n += h.open;
    return n;
}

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
using testkernel::Event;

extern "C" {

int32_t HOST_CALL hostFileOpen(const char *fileName, int32_t mode, int32_t permission)
{
    auto &k = current();
    Event e;
    e.call = Call::Open;
    e.mode = mode;
    e.permission = permission;
    ++k.opens;
    int32_t handle = -1;
    bool write = (mode & 3) != 0;
    if (fileName && k.opens == k.failOpenAt) ++k.faultsHit;
    if (fileName && k.opens != k.failOpenAt) {
        std::string name(fileName);
        if (k.files.count(name) || (mode & HOST_OPEN_CREATE)) {
            if (mode & HOST_OPEN_TRUNCATE) k.files[name].clear();
            k.files[name];
            k.handles.push_back({name, 0, true, write});
            handle = (int32_t)k.handles.size() - 1;
        }
    }
    e.result = handle;
    testkernel::logEvent(k, e);
    return handle;
}

int32_t HOST_CALL hostFileRead(int32_t handle, void *buffer, int32_t count)
{
    auto &k = current();
    ++k.reads;
    Event e;
    e.call = Call::Read;
    e.handle = handle;
    e.count = count;
    e.result = -1;
    if (auto *h = testkernel::find(k, handle); h && count >= 0) {
        const auto &data = k.files[h->name];
        size_t available = h->position < data.size() ? data.size() - h->position : 0;
        size_t n = std::min<size_t>((size_t)count, available);
        if (k.reads == k.failReadAt && n) {
            n = (size_t)std::max<int64_t>(0, (int64_t)n - k.shortBy);
            ++k.faultsHit;
        }
        if (n) std::memcpy(buffer, data.data() + h->position, n);
        h->position += n;
        e.result = (int32_t)n;
    }
    testkernel::logEvent(k, e);
    return e.result;
}

int32_t HOST_CALL hostFileWrite(int32_t handle, const void *buffer, int32_t count)
{
    auto &k = current();
    ++k.writes;
    Event e;
    e.call = Call::Write;
    e.handle = handle;
    e.count = count;
    e.result = -1;
    if (auto *h = testkernel::find(k, handle); h && count >= 0 && h->writable) {
        auto &data = k.files[h->name];
        size_t n = (size_t)count;
        if (k.writes == k.failWriteAt && n) {
            n = (size_t)std::max<int64_t>(0, (int64_t)n - k.shortBy);
            ++k.faultsHit;
        }
        if (data.size() < h->position + n) data.resize(h->position + n);
        if (n) std::memcpy(data.data() + h->position, buffer, n);
        h->position += n;
        e.result = (int32_t)n;
    }
    testkernel::logEvent(k, e);
    return e.result;
}

int32_t HOST_CALL hostFileSeek(int32_t handle, int32_t offset, int32_t origin)
{
    auto &k = current();
    Event e;
    e.call = Call::Seek;
    e.handle = handle;
    e.count = offset;
    e.origin = origin;
    e.result = -1;
    if (auto *h = testkernel::find(k, handle)) {
        size_t base = origin == 0 ? 0 : origin == 1 ? h->position : k.files[h->name].size();
        h->position = base + (uint32_t)offset;
        e.result = 0;
    }
    testkernel::logEvent(k, e);
    return e.result;
}

int32_t HOST_CALL hostFileClose(int32_t handle)
{
    auto &k = current();
    ++k.closes;
    Event e;
    e.call = Call::Close;
    e.handle = handle;
    e.result = -1;
    if (auto *h = testkernel::find(k, handle)) {
        h->open = false;
        e.result = 0;
    }
    testkernel::logEvent(k, e);
    return e.result;
}

void *HOST_CALL hostMemAlloc(int32_t size, int32_t kind, int32_t line, const wchar_t *sourceTag)
{
    auto &k = current();
    ++k.allocs;
    Event e;
    e.call = Call::Alloc;
    e.count = size;
    e.kind = kind;
    e.line = line;
    if (k.logEvents) e.tag = sourceTag ? sourceTag : L"";
    testkernel::checkTag(k, sourceTag, "allocation");
    void *block = nullptr;
    const bool overLimit = k.maxLiveBytes > 0 && k.liveBytes + size > k.maxLiveBytes;
    if (size >= 0 && k.allocs == k.failAllocAt) ++k.faultsHit;
    if (size >= 0 && k.allocs != k.failAllocAt && !overLimit) {
        block = std::malloc(size > 0 ? (size_t)size : 1);
        k.live[block] = {size, line, sourceTag ? sourceTag : L""};
        k.liveBytes += size;
        k.peakBytes = std::max(k.peakBytes, k.liveBytes);
    }
    e.block = block;
    testkernel::logEvent(k, e);
    return block;
}

int32_t HOST_CALL hostMemFree(void *block, int32_t line, const wchar_t *sourceTag)
{
    auto &k = current();
    ++k.frees;
    Event e;
    e.call = Call::Free;
    e.block = block;
    e.line = line;
    if (k.logEvents) e.tag = sourceTag ? sourceTag : L"";
    testkernel::checkTag(k, sourceTag, "release");
    auto found = k.live.find(block);
    if (found == k.live.end()) {
        k.errors.push_back("free of a block that is not live");
        e.result = -1;
    } else {
        e.count = found->second.size;
        k.liveBytes -= found->second.size;
        k.live.erase(found);
        std::free(block);
    }
    testkernel::logEvent(k, e);
    return e.result;
}

void *HOST_CALL hostMemFill(void *block, int32_t value, int32_t count)
{
    auto &k = current();
    if (k.logFills && k.logEvents) {
        Event e;
        e.call = Call::Fill;
        e.block = block;
        e.count = count;
        e.result = value;
        testkernel::logEvent(k, e);
    }
    if (count > 0) std::memset(block, value, (size_t)count);
    return block;
}

} // extern "C"
