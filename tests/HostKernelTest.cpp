// The stand-in kernel over real files: mode and permission bits, exact
// transfers, unsigned offsets, and tracked allocation that reports misuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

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

// A released block of 8 MiB or more is kept for the next request it fits,
// tracked like any other: counted while live, its double free reported.
TEST(HostKernel, KeepsReleasedLargeBlocksForTheNextRequestTheyFit)
{
    hostKernelKeepLargeBlocks(1);
    constexpr int32_t kFrame = 24 << 20;
    const HostKernelStats before = stats();
    auto *first = static_cast<unsigned char *>(hostMemAlloc(kFrame, 1, __LINE__, L"test"));
    ASSERT_NE(first, nullptr);
    first[0] = 1;
    first[kFrame - 1] = 2;
    EXPECT_EQ(stats().liveBytes, before.liveBytes + kFrame);
    EXPECT_EQ(hostMemFree(first, __LINE__, L"test"), 0);
    EXPECT_EQ(hostMemFree(first, __LINE__, L"test"), -1);

    // Too small a request for the kept block gets another; the same size gets it back.
    void *small = hostMemAlloc(9 << 20, 1, __LINE__, L"test");
    void *again = hostMemAlloc(kFrame - 100, 1, __LINE__, L"test");
    EXPECT_NE(small, first);
    EXPECT_EQ(again, first);
    const HostKernelStats during = stats();
    EXPECT_EQ(during.liveBlocks, before.liveBlocks + 2);
    EXPECT_EQ(during.liveBytes, before.liveBytes + (9 << 20) + kFrame - 100);
    EXPECT_EQ(hostMemFree(again, __LINE__, L"test"), 0);
    EXPECT_EQ(hostMemFree(small, __LINE__, L"test"), 0);

    // Switched off, the kept blocks go back to the system and blocks come from the heap.
    hostKernelKeepLargeBlocks(0);
    void *heap = hostMemAlloc(kFrame, 1, __LINE__, L"test");
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(hostMemFree(heap, __LINE__, L"test"), 0);
    const HostKernelStats after = stats();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_EQ(after.badFrees, before.badFrees + 1);
}

} // namespace
