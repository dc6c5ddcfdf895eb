// An in-memory host kernel for tests, fuzzers and benchmarks: files live in
// memory by name, every service call is logged (lean mode: none), and any
// read, write, allocation or open can be told to fail.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/HostServices.h"

namespace testkernel {

enum class Call { Open, Read, Write, Seek, Close, Alloc, Free, Fill };

struct Event {
    Call call = Call::Open;
    int32_t handle = -1;   // file calls
    int32_t count = 0;     // bytes asked (read, write, fill, alloc), offset (seek)
    int32_t result = 0;    // bytes moved, or the handle from an open
    const void *block = nullptr;
    int32_t line = 0;
    std::wstring tag{}; // {}: a designated initialiser may leave it out
    int32_t mode = 0, permission = 0, origin = 0, kind = 0;
};

struct LiveBlock {
    const void *block;
    int32_t size;
    int32_t line;
    std::wstring tag; // empty in lean mode
};

struct Kernel {
    // Settings, faults and counters come first: every service call reads
    // them, and together they fill few cache lines (the benchmarks' lean
    // loads stream far more than the caches hold between two calls).
    bool logFills = true;
    // Lean mode for fuzzing and benchmarks: no event is logged and no tag is
    // copied (counters, faults, block tracking and errors work as always).
    bool logEvents = true;
    // When set, every allocation and release must carry this tag; another
    // tag is recorded in errors.
    const wchar_t *requiredTag = nullptr;
    // A host with finite memory: an allocation that would take the live
    // bytes above this many is refused with null; 0 means no limit.
    int64_t maxLiveBytes = 0;

    // Faults: the k-th call (1-based) of that service fails; 0 means never.
    int failOpenAt = 0;
    int failReadAt = 0;   // that read moves shortBy fewer bytes (at least 0)
    int failWriteAt = 0;  // that write stores shortBy fewer bytes (at least 0)
    int failAllocAt = 0;  // that allocation returns null
    int32_t shortBy = 1;
    int faultsHit = 0;    // faults above that changed a call's outcome

    // What happened.
    int opens = 0, reads = 0, writes = 0, allocs = 0, frees = 0, closes = 0;
    int64_t liveBytes = 0, peakBytes = 0;

    struct Handle {
        std::vector<uint8_t> *data = nullptr; // the file's bytes in files
        size_t position = 0;
        bool open = false;
        bool writable = false;
    };
    std::vector<Handle> handles;
    std::vector<LiveBlock> live; // in allocation order; a handful at a time
    std::vector<Event> events;
    std::vector<std::string> errors; // bad frees, bad handles, double closes

    // An open handle keeps its file's bytes: no file is removed while open.
    std::map<std::string, std::vector<uint8_t>> files;

    Kernel() = default;
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;
    ~Kernel(); // releases blocks a faulty caller left live

    // Opens a file directly, as a host does before an information query.
    int32_t openForHost(const std::string &name);
    int openHandleCount() const;
    int closesOf(int32_t handle) const;
    std::vector<Event> eventsOf(Call call) const;
};

// The kernel that the services use; a fresh one for every Scope.
Kernel &current();

class Scope {
public:
    Scope();
    ~Scope();
    Kernel &kernel() { return current(); }
};

} // namespace testkernel
