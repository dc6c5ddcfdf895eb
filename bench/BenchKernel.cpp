/*
 * Backs the host's file and memory services with a table of byte vectors and with malloc, so that
 * loads and saves under measurement touch no disk. An open finds or creates a table entry and
 * returns the index of a handle slot; reads, writes and seeks work through that slot's position
 * until a close frees it. Allocations raise a live count and frees lower it, while the peak
 * follows it upwards until reset. Files, handles and counts share one state without a lock, so
 * calls must come from one thread at a time.
 */
#include "bench/BenchKernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/HostServices.h"

namespace benchkernel {
namespace {

// A null file marks a free slot, which a later open takes over, so handle numbers are reused.
struct Handle {
    File *file = nullptr;
    size_t position = 0;
};

struct State {
    std::vector<File> files;
    std::vector<Handle> handles;
    int64_t live = 0, peak = 0;
};

State &state()
{
    static State s;
    return s;
}

File *lookup(const std::string &name)
{
    for (File &f : state().files)
        if (f.name == name) return &f;
    return nullptr;
}

Handle *handleOf(int32_t handle)
{
    auto &hs = state().handles;
    if (handle < 0 || (size_t)handle >= hs.size() || !hs[(size_t)handle].file) return nullptr;
    return &hs[(size_t)handle];
}

// Each block carries its size in front of it, for the live and peak counts.
constexpr size_t kPrefix = 16;

} // namespace

void put(const std::string &name, std::vector<uint8_t> bytes)
{
    if (File *f = lookup(name)) {
        f->bytes = std::move(bytes);
        return;
    }
    state().files.reserve(64); // handles point into this table
    state().files.push_back({name, std::move(bytes)});
}

std::vector<uint8_t> *find(const std::string &name)
{
    File *f = lookup(name);
    return f ? &f->bytes : nullptr;
}

void reserve(const std::string &name, size_t bytes)
{
    if (!lookup(name)) put(name, {});
    lookup(name)->bytes.reserve(bytes);
}

int64_t peakBytes() { return state().peak; }
// Restarts from what is still allocated, not from zero, because those blocks stay live.
void resetPeak() { state().peak = state().live; }

} // namespace benchkernel

using benchkernel::state;

extern "C" {

int32_t HOST_CALL hostFileOpen(const char *fileName, int32_t mode, int32_t)
{
    if (!fileName) return -1;
    benchkernel::File *f = benchkernel::lookup(fileName);
    if (!f) {
        if (!(mode & HOST_OPEN_CREATE)) return -1;
        benchkernel::put(fileName, {});
        f = benchkernel::lookup(fileName);
    }
    // Clearing a vector keeps its capacity, so the room set aside by reserve() survives this open.
    if (mode & (HOST_OPEN_TRUNCATE | HOST_OPEN_CREATE)) f->bytes.clear();
    auto &hs = state().handles;
    for (size_t i = 0; i < hs.size(); ++i)
        if (!hs[i].file) {
            hs[i] = {f, 0};
            return (int32_t)i;
        }
    hs.push_back({f, 0});
    return (int32_t)hs.size() - 1;
}

int32_t HOST_CALL hostFileRead(int32_t handle, void *buffer, int32_t count)
{
    auto *h = benchkernel::handleOf(handle);
    if (!h || count < 0) return -1;
    const auto &data = h->file->bytes;
    // At position 90 of 100 bytes, a read of 64 returns 10; at or past the end it returns 0, not
    // an error.
    const size_t available = h->position < data.size() ? data.size() - h->position : 0;
    const size_t n = std::min<size_t>((size_t)count, available);
    if (n) std::memcpy(buffer, data.data() + h->position, n);
    h->position += n;
    return (int32_t)n;
}

int32_t HOST_CALL hostFileWrite(int32_t handle, const void *buffer, int32_t count)
{
    auto *h = benchkernel::handleOf(handle);
    if (!h || count < 0) return -1;
    auto &data = h->file->bytes;
    const size_t n = (size_t)count;
    // A write past the end grows the file and zero-fills the gap: 10 bytes at position 100 of a
    // 40-byte file make it 110 long.
    if (data.size() < h->position + n) data.resize(h->position + n);
    if (n) std::memcpy(data.data() + h->position, buffer, n);
    h->position += n;
    return count;
}

int32_t HOST_CALL hostFileSeek(int32_t handle, int32_t offset, int32_t origin)
{
    auto *h = benchkernel::handleOf(handle);
    if (!h || origin < 0 || origin > 2) return -1;
    const size_t base = origin == 0 ? 0 : origin == 1 ? h->position : h->file->bytes.size();
    h->position = base + (uint32_t)offset;
    return 0;
}

int32_t HOST_CALL hostFileClose(int32_t handle)
{
    auto *h = benchkernel::handleOf(handle);
    if (!h) return -1;
    h->file = nullptr;
    return 0;
}

void *HOST_CALL hostMemAlloc(int32_t size, int32_t, int32_t, const wchar_t *)
{
    if (size < 0) return nullptr;
    auto *block = static_cast<uint8_t *>(std::malloc(benchkernel::kPrefix + (size_t)size));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    auto &s = state();
    s.live += size;
    s.peak = std::max(s.peak, s.live);
    // The size takes 4 of the 16 prefix bytes; the full 16 keep the returned pointer on the
    // 16-byte alignment that malloc gives on common 64-bit platforms.
    return block + benchkernel::kPrefix;
}

int32_t HOST_CALL hostMemFree(void *block, int32_t, const wchar_t *)
{
    if (!block) return -1;
    auto *start = static_cast<uint8_t *>(block) - benchkernel::kPrefix;
    int32_t size;
    std::memcpy(&size, start, sizeof size);
    state().live -= size;
    std::free(start);
    return 0;
}

void *HOST_CALL hostMemFill(void *block, int32_t value, int32_t count)
{
    if (count > 0) std::memset(block, value, (size_t)count);
    return block;
}

} // extern "C"
