// The stand-in kernel when its own bookkeeping cannot get memory: this
// program's operator new fails on demand from the n-th allocation on, for
// every n in turn, and each service then fails that call alone, nothing
// thrown and nothing lost; a load through the built module fails cleanly and
// leaves no file open and no block behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "bench/BenchHost.h"
#include "host/FilterEntry.h"
#include "hostkernel/HostKernel.h"
#include "tests/support/CinBuilder.h"

namespace {

// Allocations left before operator new fails; negative: it never fails.
std::atomic<long> allocationsLeft{-1};
std::atomic<long> allocationsSeen{0};
std::atomic<long> failuresThrown{0};

// From construction to destruction, the first `succeeding` allocations
// succeed and every later one throws std::bad_alloc.
class FailingAllocations {
public:
    explicit FailingAllocations(long succeeding)
    {
        allocationsSeen = 0;
        failuresThrown = 0;
        allocationsLeft = succeeding;
    }
    ~FailingAllocations() { allocationsLeft = -1; }
    FailingAllocations(const FailingAllocations &) = delete;
    FailingAllocations &operator=(const FailingAllocations &) = delete;
    bool failed() const { return failuresThrown > 0; }
    long seen() const { return allocationsSeen; }
};

} // namespace

// The kernel library calls these through the dynamic linker, as every C++
// library of the process does. A Windows DLL with its own runtime does not.
void *operator new(std::size_t size)
{
    ++allocationsSeen;
    long left = allocationsLeft.load();
    while (left >= 0) {
        if (left == 0) {
            ++failuresThrown;
            throw std::bad_alloc();
        }
        if (allocationsLeft.compare_exchange_weak(left, left - 1)) break;
    }
    if (void *block = std::malloc(size > 0 ? size : 1)) return block;
    throw std::bad_alloc();
}

void operator delete(void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }

namespace {

// Longer than a short string keeps in place, so that the kernel copies it to the heap.
const wchar_t kTag[] = L"HostKernelFaultTest.cpp, a tag of some length";

HostKernelStats stats()
{
    HostKernelStats s;
    hostKernelStats(&s);
    return s;
}

// Skips the test where the kernel's allocations do not come through this
// program's operator new.
#define SKIP_UNLESS_THE_KERNEL_ALLOCATES_HERE()                                                            \
    do {                                                                                                   \
        FailingAllocations counting(1 << 30);                                                              \
        void *probe = hostMemAlloc(16, 1, __LINE__, kTag);                                                 \
        const long seen = counting.seen();                                                                 \
        hostMemFree(probe, __LINE__, kTag);                                                                \
        if (seen == 0)                                                                                     \
            GTEST_SKIP() << "the kernel's allocations do not come through this program's operator new "   \
                            "(a library with a runtime of its own)";                                       \
    } while (0)

// Each allocation of the bookkeeping fails in turn: the request is refused
// with null, not thrown, nothing is counted, and the block went back (it is
// taken afresh by the next request). Heap blocks, large blocks from the
// system, and a large block handed out again from the kept ones.
TEST(HostKernelFaults, ARequestWhoseRecordCannotBeMadeIsRefused)
{
    SKIP_UNLESS_THE_KERNEL_ALLOCATES_HERE();
    struct Case {
        const char *what;
        int32_t size;
        bool keepOne;
    } cases[] = {{"heap", 100, false}, {"large", 24 << 20, false}, {"kept", 24 << 20, true}};
    for (const Case &c : cases) {
        hostKernelKeepLargeBlocks(0);
        hostKernelKeepLargeBlocks(1);
        long failures = 0;
        for (long succeeding = 0;; ++succeeding) {
            if (c.keepOne) hostMemFree(hostMemAlloc(c.size, 1, __LINE__, kTag), __LINE__, kTag);
            const HostKernelStats before = stats();
            void *block;
            bool failed;
            {
                FailingAllocations failing(succeeding);
                block = hostMemAlloc(c.size, 1, __LINE__, kTag);
                failed = failing.failed();
            }
            if (!failed) {
                ASSERT_NE(block, nullptr) << c.what;
                EXPECT_EQ(hostMemFree(block, __LINE__, kTag), 0) << c.what;
                break;
            }
            ++failures;
            EXPECT_EQ(block, nullptr) << c.what << ", allocation " << succeeding;
            const HostKernelStats after = stats();
            EXPECT_EQ(after.liveBlocks, before.liveBlocks) << c.what;
            EXPECT_EQ(after.liveBytes, before.liveBytes) << c.what;
            EXPECT_LE(after.keptBytes, before.keptBytes) << c.what;
        }
        EXPECT_GT(failures, 0) << c.what;
    }
    hostKernelKeepLargeBlocks(0);
}

// Releasing never needs memory: a large block is kept, and a bad free is
// reported, while every allocation fails.
TEST(HostKernelFaults, ReleasingNeedsNoMemory)
{
    SKIP_UNLESS_THE_KERNEL_ALLOCATES_HERE();
    hostKernelKeepLargeBlocks(0);
    hostKernelKeepLargeBlocks(1);
    constexpr int32_t kFrame = 24 << 20;
    void *large = hostMemAlloc(kFrame, 1, __LINE__, kTag);
    void *small = hostMemAlloc(100, 1, __LINE__, kTag);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    const HostKernelStats before = stats();
    int local = 0;
    int32_t freedLarge, freedSmall, freedForeign;
    bool failed;
    {
        FailingAllocations failing(0);
        freedLarge = hostMemFree(large, __LINE__, kTag);
        freedSmall = hostMemFree(small, __LINE__, kTag);
        freedForeign = hostMemFree(&local, __LINE__, kTag);
        failed = failing.failed();
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(freedLarge, 0);
    EXPECT_EQ(freedSmall, 0);
    EXPECT_EQ(freedForeign, -1);
    EXPECT_EQ(stats().keptBytes, kFrame);
    {
        FailingAllocations failing(0);
        hostKernelKeepLargeBlocks(0);
        failed = failing.failed();
    }
    EXPECT_FALSE(failed);
    const HostKernelStats after = stats();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks - 2);
    EXPECT_EQ(after.badFrees, before.badFrees + 1);
    EXPECT_EQ(after.keptBytes, 0);
}

std::string sampleFile(uint8_t interleave)
{
    const std::string name = (std::filesystem::temp_directory_path() /
                              ("hostkernel-fault-" + std::to_string(::getpid()) + "-" +
                               std::to_string(interleave) + ".cin"))
                                 .string();
    cinbuild::Header h;
    h.interleave = interleave;
    const std::vector<uint8_t> bytes = cinbuild::file(cinbuild::pattern(40, 30), h);
    std::ofstream(name, std::ios::binary).write((const char *)bytes.data(), (std::streamsize)bytes.size());
    return name;
}

// An open whose handle cannot be recorded is refused and its descriptor
// closed; a load through the module, failing at each allocation in turn,
// returns a result code, and leaves no file open and no block behind.
TEST(HostKernelFaults, OpensAndLoadsFailCleanly)
{
    SKIP_UNLESS_THE_KERNEL_ALLOCATES_HERE();
    for (const uint8_t interleave : {0, 2}) {
        const std::string name = sampleFile(interleave);
        benchhost::Host host;
        FltLoadRequest request = benchhost::loadRequest(host, name, 40, 30);
        long failures = 0;
        for (long succeeding = 0;; ++succeeding) {
            const HostKernelStats before = stats();
            int32_t result;
            bool failed;
            {
                FailingAllocations failing(succeeding);
                result = fltLoad(&request);
                failed = failing.failed();
            }
            const HostKernelStats after = stats();
            EXPECT_EQ(after.openHandles, before.openHandles) << succeeding;
            EXPECT_EQ(after.liveBlocks, before.liveBlocks) << succeeding;
            if (!failed) {
                EXPECT_EQ(result, RC_SUCCESS);
                break;
            }
            ++failures;
            EXPECT_TRUE(result == RC_FILE_OPEN || result == RC_NO_MEMORY) << result << ", allocation " << succeeding;
        }
        EXPECT_GT(failures, 0);
        std::filesystem::remove(name);
    }
#ifndef _WIN32
    // The descriptor of a refused open is closed: the next one the system
    // gives out is the same number as before.
    const std::string name = sampleFile(0);
    const int lowest = dup(0);
    close(lowest);
    int32_t handle;
    {
        FailingAllocations failing(0);
        handle = hostFileOpen(name.c_str(), 0, 0x100);
    }
    EXPECT_EQ(handle, -1);
    const int next = dup(0);
    close(next);
    EXPECT_EQ(next, lowest);
    std::filesystem::remove(name);
#endif
}

} // namespace
