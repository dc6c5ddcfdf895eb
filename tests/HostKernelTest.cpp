// The stand-in kernel over real files: mode and permission bits, regular
// files only, handles of its own, exact transfers, unsigned offsets, and
// tracked allocation that reports misuse, with large blocks kept for reuse
// and given back when the system runs short.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "hostkernel/HostKernel.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir()
    {
        path = fs::temp_directory_path() / ("hostkernel-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const char *name) const { return (path / name).string(); }
};

void writeFile(const std::string &name, const std::string &bytes)
{
    std::ofstream(name, std::ios::binary) << bytes;
}

HostKernelStats stats()
{
    HostKernelStats s;
    hostKernelStats(&s);
    return s;
}

#if defined(__SANITIZE_ADDRESS__)
#define CIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CIN_ADDRESS_SANITIZER 1
#endif
#endif

// The boundary that a large block from the system starts on.
#ifdef _WIN32
constexpr uintptr_t kLargePage = uintptr_t(64) << 10;
#else
constexpr uintptr_t kLargePage = uintptr_t(2) << 20;
#endif

// The bounds on kept blocks: their number, and their bytes in this process.
constexpr int64_t kKeptBlocks = 8;
constexpr int64_t kKeptBytes = sizeof(void *) >= 8 ? int64_t(1) << 30 : int64_t(256) << 20;

unsigned char *allocate(int32_t size)
{
    return static_cast<unsigned char *>(hostMemAlloc(size, 1, __LINE__, L"test"));
}

// Starts with keeping on and nothing kept, whatever a test before left.
void keepAfresh()
{
    hostKernelKeepLargeBlocks(0);
    hostKernelKeepLargeBlocks(1);
}

// Fills the whole block and reads the value back at its start, middle and end.
bool usable(unsigned char *block, int32_t size, unsigned char value)
{
    if (hostMemFill(block, value, size) != block) return false;
    return block[0] == value && block[size / 2] == value && block[size - 1] == value;
}

// A descriptor of the C runtime's own, opened without the kernel.
int openDescriptor(const std::string &name)
{
#ifdef _WIN32
    return _open(name.c_str(), _O_RDONLY | _O_BINARY);
#else
    return ::open(name.c_str(), O_RDONLY);
#endif
}

int readDescriptor(int descriptor, char *buffer, unsigned count)
{
#ifdef _WIN32
    return _read(descriptor, buffer, count);
#else
    return (int)::read(descriptor, buffer, count);
#endif
}

void closeDescriptor(int descriptor)
{
#ifdef _WIN32
    _close(descriptor);
#else
    ::close(descriptor);
#endif
}

TEST(HostKernel, OpenHonoursModeBitsAndRefusesUnknownOnes)
{
    TempDir dir;
    const std::string existing = dir.file("existing");
    writeFile(existing, "0123456789");
    struct Case {
        const char *what;
        std::string name;
        int32_t mode, permission;
        bool opens;
    } cases[] = {
        {"read only", existing, 0x0000, 0x100, true},
        {"binary read", existing, 0x8000, 0x100, true},
        {"missing file", dir.file("missing"), 0x0000, 0x100, false},
        {"create", dir.file("created"), 0x0102, 0x080, true},
        {"exclusive on an existing file", existing, 0x0502, 0x080, false},
        {"access code 3", existing, 0x0003, 0x100, false},
        {"unknown mode bit", existing, 0x0010, 0x100, false},
        {"unknown permission bit", existing, 0x0000, 0x001, false},
        {"a folder", dir.path.string(), 0x0000, 0x100, false},
    };
    for (const Case &c : cases) {
        int32_t handle = hostFileOpen(c.name.c_str(), c.mode, c.permission);
        EXPECT_EQ(handle >= 0, c.opens) << c.what;
        if (handle >= 0) {
            EXPECT_EQ(hostFileClose(handle), 0);
        } else {
            EXPECT_EQ(handle, -1) << c.what;
        }
    }
    EXPECT_EQ(hostFileOpen(nullptr, 0, 0x100), -1);
    EXPECT_TRUE(fs::exists(dir.file("created")));

    // Opening for saving does not truncate; truncation is asked for separately.
    int32_t h = hostFileOpen(existing.c_str(), 0x0102, 0x080);
    ASSERT_GE(h, 0);
    EXPECT_EQ(hostFileWrite(h, "ab", 2), 2);
    hostFileClose(h);
    EXPECT_EQ(fs::file_size(existing), 10u);
    h = hostFileOpen(existing.c_str(), 0x0302, 0x080);
    hostFileClose(h);
    EXPECT_EQ(fs::file_size(existing), 0u);
}

TEST(HostKernel, PermissionBitsGiveTheNewFileItsRights)
{
    TempDir dir;
#ifndef _WIN32
    // Read for everyone, write as the umask allows: 022 keeps it to the owner.
    const mode_t oldMask = umask(022);
#endif
    struct Case {
        int32_t permission;
        bool writable;
        unsigned mode; // on POSIX, under the umask 022
    } cases[] = {{0x100, false, 0444}, {0x080, true, 0644}, {0x180, true, 0644}};
    int n = 0;
    for (const Case &c : cases) {
        std::string name = dir.file(("f" + std::to_string(n++)).c_str());
        int32_t h = hostFileOpen(name.c_str(), 0x0102, c.permission);
        ASSERT_GE(h, 0);
        hostFileClose(h);
        struct stat info;
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        EXPECT_TRUE(info.st_mode & S_IRUSR) << c.permission; // always readable by its owner
        EXPECT_EQ((info.st_mode & S_IWUSR) != 0, c.writable) << c.permission;
#ifndef _WIN32
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.permission;
#endif
        // On Windows a file without the write bit is read-only and cannot be
        // deleted, so the folder could not be removed.
        fs::permissions(name, fs::perms::owner_write, fs::perm_options::add);
    }
#ifndef _WIN32
    umask(oldMask);
#endif
}

TEST(HostKernel, TransfersExactlyWhatItReports)
{
    TempDir dir;
    const std::string name = dir.file("data");
    int32_t h = hostFileOpen(name.c_str(), 0x0102, 0x180);
    ASSERT_GE(h, 0);
    EXPECT_EQ(hostFileWrite(h, "abcdef", 6), 6);
    EXPECT_EQ(hostFileWrite(h, "x", -1), -1);
    EXPECT_EQ(hostFileWrite(h, "", 0), 0);
    EXPECT_EQ(hostFileSeek(h, 2, 0), 0);
    char buffer[8] = {};
    EXPECT_EQ(hostFileRead(h, buffer, 8), 4); // short at the end of the file
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    EXPECT_EQ(hostFileRead(h, buffer, -1), -1);
    EXPECT_EQ(hostFileSeek(h, 0, 3), -1); // no such origin
    EXPECT_EQ(hostFileSeek(h, 1, 1), 0);  // relative to where it stands
    EXPECT_EQ(hostFileRead(h, buffer, 1), 0);
    EXPECT_EQ(hostFileSeek(h, 0, 2), 0);  // from the end
    EXPECT_EQ(hostFileRead(h, buffer, 1), 0);
    // Offsets are unsigned: 0x80000000 lies past the end, not before the start.
    EXPECT_EQ(hostFileSeek(h, INT32_MIN, 0), 0);
    EXPECT_EQ(hostFileRead(h, buffer, 4), 0);
    EXPECT_EQ(hostFileSeek(h, -1, 0), 0);
    EXPECT_EQ(hostFileRead(h, buffer, 4), 0);
    EXPECT_EQ(hostFileClose(h), 0);
    EXPECT_EQ(hostFileClose(h), -1);
    EXPECT_EQ(hostFileRead(h, buffer, 1), -1);
    EXPECT_EQ(hostFileRead(-1, buffer, 1), -1);
}

// A handle is the kernel's own: after its close it matches no file, not the
// one opened next under the same descriptor, and a number that the kernel
// never issued (a standard stream, a descriptor of the program's own) gives
// -1 on every service and closes nothing.
TEST(HostKernel, AHandleThatItDidNotIssueOrHasClosedTouchesNoFile)
{
    TempDir dir;
    const std::string first = dir.file("first"), second = dir.file("second");
    writeFile(first, "first file");
    writeFile(second, "second file");
    const int64_t openBefore = stats().openHandles;
    const int32_t closed = hostFileOpen(first.c_str(), 0x0002, 0x080);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(hostFileClose(closed), 0);
    const int32_t next = hostFileOpen(second.c_str(), 0x0002, 0x080);
    ASSERT_GE(next, 0);
    const int own = openDescriptor(first);
    ASSERT_GE(own, 0);

    for (const int32_t foreign : {closed, 0, 1, 2, (int32_t)own, next + 1, INT32_MAX, -1}) {
        char byte = 0;
        EXPECT_EQ(hostFileRead(foreign, &byte, 1), -1) << foreign;
        EXPECT_EQ(hostFileSeek(foreign, 4, 0), -1) << foreign;
        EXPECT_EQ(hostFileWrite(foreign, "XX", 2), -1) << foreign;
        EXPECT_EQ(hostFileClose(foreign), -1) << foreign;
    }
    EXPECT_EQ(stats().openHandles, openBefore + 1);

    // With two handles open, no number a descriptor could have is one.
    const int32_t another = hostFileOpen(first.c_str(), 0x0001, 0x080);
    ASSERT_GE(another, 0);
    for (int32_t number = 0; number < 1024; ++number)
        EXPECT_EQ(hostFileSeek(number, 0, 1), -1) << number;
    EXPECT_EQ(hostFileClose(another), 0);

    // The file opened next is untouched, where it was, and still open; so
    // are the program's own descriptor and its standard error.
    char buffer[16] = {};
    EXPECT_EQ(hostFileRead(next, buffer, sizeof buffer), 11);
    EXPECT_EQ(std::string(buffer, 11), "second file");
    EXPECT_EQ(hostFileClose(next), 0);
    EXPECT_EQ(readDescriptor(own, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "first");
    closeDescriptor(own);
#ifndef _WIN32
    EXPECT_NE(fcntl(2, F_GETFD), -1);
#endif
    EXPECT_EQ(stats().openHandles, openBefore);
    std::ifstream in(second, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second file");
}

// Only regular files open; a FIFO and a device are refused for reading and
// for writing, without waiting.
TEST(HostKernel, OpensRegularFilesOnly)
{
    TempDir dir;
#ifdef _WIN32
    const std::string names[] = {"NUL"};
#else
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A peer holds the FIFO open at both ends, so that an open which does
    // not check what it opens returns at once instead of waiting for one.
    const int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(peer, 0);
    const std::string names[] = {fifo, "/dev/zero", "/dev/null"};
#endif
    const int64_t openBefore = stats().openHandles;
    for (const std::string &name : names)
        for (const int32_t mode : {0x0000, 0x0001, 0x0302}) {
            const int32_t handle = hostFileOpen(name.c_str(), mode, 0x180);
            EXPECT_EQ(handle, -1) << name << " mode " << mode;
            if (handle >= 0) hostFileClose(handle);
        }
    EXPECT_EQ(stats().openHandles, openBefore);
#ifndef _WIN32
    ::close(peer);
#endif
}

#ifndef _WIN32
// Without a peer, an open of a FIFO for reading that waited for a writer
// would never return: the child's alarm ends it then, and the test fails.
TEST(HostKernelDeathTest, OpeningAFifoWithoutAPeerDoesNotWait)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            alarm(60);
            std::_Exit(hostFileOpen(fifo.c_str(), 0x0000, 0x100) == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST(HostKernel, TracksBlocksAndReportsBadFrees)
{
    const HostKernelStats before = stats();
    EXPECT_EQ(hostMemAlloc(-1, 1, __LINE__, L"test"), nullptr);
    void *empty = hostMemAlloc(0, 1, __LINE__, L"test");
    void *block = hostMemAlloc(100, 1, __LINE__, L"test");
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_NE(empty, block);
    EXPECT_EQ(hostMemFill(block, 0x5A, 100), block);
    EXPECT_EQ(static_cast<unsigned char *>(block)[99], 0x5A);
    // A fill of null is refused as a free of null is, touching nothing.
    for (const int32_t count : {100, 0, -1}) EXPECT_EQ(hostMemFill(nullptr, 0, count), nullptr) << count;
    HostKernelStats during = stats();
    EXPECT_EQ(during.liveBlocks, before.liveBlocks + 2);
    EXPECT_EQ(during.liveBytes, before.liveBytes + 100);
    EXPECT_GE(during.peakBytes, before.liveBytes + 100);

    EXPECT_EQ(hostMemFree(block, __LINE__, L"test"), 0);
    EXPECT_EQ(hostMemFree(empty, __LINE__, L"test"), 0);
    // A double free and a free of a block the kernel never gave out are reported.
    EXPECT_EQ(hostMemFree(block, __LINE__, L"test"), -1);
    int local = 0;
    EXPECT_EQ(hostMemFree(&local, __LINE__, L"test"), -1);
    EXPECT_EQ(hostMemFree(nullptr, __LINE__, L"test"), -1);
    HostKernelStats after = stats();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_EQ(after.badFrees, before.badFrees + 3);

    hostKernelResetPeak();
    EXPECT_EQ(stats().peakBytes, after.liveBytes);
}

// What a host may read from a pointer into a block: to the end of the size
// asked for, for a small block and a large one from the system alike, and
// nothing from an address outside every live block.
TEST(HostKernel, TellsTheBytesLeftInTheBlockHoldingAnAddress)
{
    keepAfresh();
    const int32_t large = 9 << 20;
    for (const int32_t size : {100, large}) {
        unsigned char *block = allocate(size);
        ASSERT_NE(block, nullptr);
        const void *before = reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(block) - 1);
        const struct {
            const void *address;
            int64_t left;
        } cases[] = {
            {block, size}, {block + 1, size - 1}, {block + size - 1, 1}, {block + size, 0}, {before, 0},
        };
        for (const auto &c : cases) EXPECT_EQ(hostKernelBlockBytesFrom(c.address), c.left) << size;
        EXPECT_EQ(hostMemFree(block, __LINE__, L"test"), 0);
        EXPECT_EQ(hostKernelBlockBytesFrom(block), 0) << "freed, " << size;
    }
    void *empty = hostMemAlloc(0, 1, __LINE__, L"test");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(hostKernelBlockBytesFrom(empty), 0);
    EXPECT_EQ(hostMemFree(empty, __LINE__, L"test"), 0);
    int local = 0;
    EXPECT_EQ(hostKernelBlockBytesFrom(&local), 0);
    EXPECT_EQ(hostKernelBlockBytesFrom(nullptr), 0);
    hostKernelKeepLargeBlocks(0);
}

// A released block of 8 MiB or more is kept for the next request it fits
// and then handed out again whole: every byte of it can be written and read.
// While kept it is counted as kept; live, as live, its double free reported.
// (Keeping is switched on here, so this runs in every build.)
TEST(HostKernel, KeepsReleasedLargeBlocksForTheNextRequestTheyFit)
{
    keepAfresh();
    constexpr int32_t kFrame = 24 << 20, kSmaller = 10 << 20;
    const HostKernelStats before = stats();
    unsigned char *first = allocate(kFrame);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(usable(first, kFrame, 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % kLargePage, 0u);
    EXPECT_EQ(stats().liveBytes, before.liveBytes + kFrame);
    EXPECT_EQ(hostMemFree(first, __LINE__, L"test"), 0);
    EXPECT_EQ(stats().keptBytes, kFrame);
    EXPECT_EQ(stats().liveBytes, before.liveBytes);
    EXPECT_EQ(hostMemFree(first, __LINE__, L"test"), -1);

    // Too small a request for the kept block gets another; the same size gets it back.
    unsigned char *smaller = allocate(kSmaller);
    unsigned char *again = allocate(kFrame - 100);
    ASSERT_NE(smaller, nullptr);
    ASSERT_EQ(again, first);
    EXPECT_EQ(stats().keptBytes, 0);
    EXPECT_TRUE(usable(again, kFrame - 100, 0xA5));
    EXPECT_TRUE(usable(smaller, kSmaller, 0x5A));
    EXPECT_EQ(again[0], 0xA5); // the two do not overlap
    const HostKernelStats during = stats();
    EXPECT_EQ(during.liveBlocks, before.liveBlocks + 2);
    EXPECT_EQ(during.liveBytes, before.liveBytes + kSmaller + kFrame - 100);
    EXPECT_EQ(hostMemFree(again, __LINE__, L"test"), 0);
    EXPECT_EQ(hostMemFree(smaller, __LINE__, L"test"), 0);
    EXPECT_EQ(stats().keptBytes, kFrame + kSmaller);

    // Reused twice more, it is still whole.
    for (int round = 0; round < 2; ++round) {
        unsigned char *block = allocate(kFrame);
        ASSERT_EQ(block, first);
        EXPECT_TRUE(usable(block, kFrame, (unsigned char)(0x30 + round)));
        EXPECT_EQ(hostMemFree(block, __LINE__, L"test"), 0);
    }
    const HostKernelStats after = stats();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_EQ(after.badFrees, before.badFrees + 1);
    hostKernelKeepLargeBlocks(0);
}

// Of the kept blocks a request fits, it gets the smallest, whatever their
// order: 14 MiB gets the 16 MiB block kept after the 20 MiB one.
TEST(HostKernel, ARequestGetsTheSmallestKeptBlockItFits)
{
    keepAfresh();
    for (const bool largerFirst : {true, false}) {
        SCOPED_TRACE(largerFirst ? "20 MiB kept first" : "16 MiB kept first");
        constexpr int32_t kLarger = 20 << 20, kSmaller = 16 << 20, kRequest = 14 << 20;
        unsigned char *larger = allocate(kLarger), *smaller = allocate(kSmaller);
        ASSERT_NE(larger, nullptr);
        ASSERT_NE(smaller, nullptr);
        unsigned char *const order[] = {largerFirst ? larger : smaller, largerFirst ? smaller : larger};
        for (unsigned char *block : order) EXPECT_EQ(hostMemFree(block, __LINE__, L"test"), 0);
        EXPECT_EQ(stats().keptBytes, kLarger + kSmaller);
        unsigned char *request = allocate(kRequest);
        EXPECT_EQ(request, smaller);
        EXPECT_EQ(stats().keptBytes, kLarger);
        EXPECT_EQ(hostMemFree(request, __LINE__, L"test"), 0);
        keepAfresh();
    }
    hostKernelKeepLargeBlocks(0);
}

// At most 8 blocks and the byte bound are kept, the oldest given back
// first; a block over the bound is not kept at all.
TEST(HostKernel, KeepsBlocksWithinItsBounds)
{
    keepAfresh();
    constexpr int32_t kBlock = 10 << 20;
    unsigned char *blocks[kKeptBlocks + 1];
    for (unsigned char *&block : blocks) {
        block = allocate(kBlock);
        ASSERT_NE(block, nullptr);
    }
    for (unsigned char *block : blocks) EXPECT_EQ(hostMemFree(block, __LINE__, L"test"), 0);
    EXPECT_EQ(stats().keptBytes, kKeptBlocks * kBlock);
    // The newest are kept: the first block went back to the system.
    for (int i = 1; i <= kKeptBlocks; ++i) {
        unsigned char *block = allocate(kBlock);
        EXPECT_NE(block, blocks[0]);
        EXPECT_TRUE(usable(block, kBlock, 7));
        blocks[i] = block;
    }
    EXPECT_EQ(stats().keptBytes, 0);
    for (int i = 1; i <= kKeptBlocks; ++i) hostMemFree(blocks[i], __LINE__, L"test");

    keepAfresh();
    // Two fifths of the bound each, whole large pages: the third one kept
    // gives the first back.
    const int32_t part = (int32_t)(kKeptBytes * 2 / 5 / (int64_t)kLargePage * (int64_t)kLargePage);
    unsigned char *parts[3];
    for (unsigned char *&block : parts) {
        block = allocate(part);
        ASSERT_NE(block, nullptr);
    }
    for (unsigned char *block : parts) EXPECT_EQ(hostMemFree(block, __LINE__, L"test"), 0);
    EXPECT_EQ(stats().keptBytes, 2 * (int64_t)part);
    unsigned char *over = allocate((int32_t)(kKeptBytes + (int64_t)kLargePage));
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(hostMemFree(over, __LINE__, L"test"), 0);
    EXPECT_EQ(stats().keptBytes, 2 * (int64_t)part);
    hostKernelKeepLargeBlocks(0);
    EXPECT_EQ(stats().keptBytes, 0);
}

// Switched off, the kept blocks go back to the system at once, a block
// released afterwards is not kept, and large blocks come from the heap,
// whose own header moves them off the large-page boundary.
TEST(HostKernel, SwitchedOffItKeepsNothingAndUsesTheHeap)
{
    keepAfresh();
    constexpr int32_t kFrame = 24 << 20;
    const HostKernelStats before = stats();
    unsigned char *kept = allocate(kFrame);
    unsigned char *live = allocate(kFrame);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(live) % kLargePage, 0u);
    EXPECT_EQ(hostMemFree(kept, __LINE__, L"test"), 0);
    EXPECT_EQ(stats().keptBytes, kFrame);

    hostKernelKeepLargeBlocks(0);
    EXPECT_EQ(stats().keptBytes, 0);
    EXPECT_TRUE(usable(live, kFrame, 3));
    EXPECT_EQ(hostMemFree(live, __LINE__, L"test"), 0);
    EXPECT_EQ(stats().keptBytes, 0);
    for (int round = 0; round < 2; ++round) {
        unsigned char *heap = allocate(kFrame);
        ASSERT_NE(heap, nullptr);
        EXPECT_NE(reinterpret_cast<uintptr_t>(heap) % kLargePage, 0u);
        EXPECT_TRUE(usable(heap, kFrame, 4));
        EXPECT_EQ(hostMemFree(heap, __LINE__, L"test"), 0);
        EXPECT_EQ(stats().keptBytes, 0);
    }
    const HostKernelStats after = stats();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
}

// Why a process cannot be given an address-space limit around one request,
// where it cannot.
#if defined(_WIN32)
constexpr const char *kNoAddressSpaceLimit = "needs a limit on one process's address space (setrlimit), "
                                             "which Windows lacks";
#elif defined(CIN_ADDRESS_SANITIZER)
constexpr const char *kNoAddressSpaceLimit = "an address sanitizer build maps terabytes of shadow memory, "
                                             "so no address-space limit can be set around one request";
#else
// The address space that the process has mapped, in bytes.
uint64_t addressSpaceInUse()
{
    unsigned long long pages = 0;
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
    return (uint64_t)pages * (uint64_t)sysconf(_SC_PAGESIZE);
}

// In a child process: keeps a block of 96 MiB, then sets an address-space
// limit under which a request of size bytes fails while that block is kept
// and succeeds, with half of it to spare, once it is given back. The child
// exits 0 when the request succeeds, the block is whole and nothing is
// kept any more; else it says what went wrong and exits 1.
void requestUnderALimit(int32_t size)
{
    auto fail = [](const char *what) {
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    constexpr int32_t kKept = 96 << 20;
    keepAfresh();
    unsigned char *kept = allocate(kKept);
    if (!kept || hostMemFree(kept, __LINE__, L"test") != 0) fail("no block to keep");
    if (stats().keptBytes != kKept) fail("the block was not kept");
    const uint64_t inUse = addressSpaceInUse();
    if (inUse == 0) fail("no /proc/self/statm");
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (rlim_t)(inUse + (uint64_t)size - kKept / 2);
    if (setrlimit(RLIMIT_AS, &limit) != 0) fail("setrlimit refused the limit");
    unsigned char *block = allocate(size);
    if (!block) fail("the request was refused while blocks were kept");
    if (!usable(block, size, 9)) fail("the block is not whole");
    if (stats().keptBytes != 0) fail("blocks are still kept");
    std::_Exit(0);
}
#endif

// A request that the system refuses while the kernel keeps blocks is made
// again once they are given back: one from the heap (4 MiB) and a large
// one that no kept block fits (128 MiB).
TEST(HostKernelDeathTest, GivesKeptBlocksBackBeforeARequestIsRefused)
{
#if defined(_WIN32) || defined(CIN_ADDRESS_SANITIZER)
    GTEST_SKIP() << kNoAddressSpaceLimit;
#else
    for (const int32_t size : {4 << 20, 128 << 20})
        EXPECT_EXIT(requestUnderALimit(size), ::testing::ExitedWithCode(0), "") << size;
#endif
}

} // namespace
