// The stand-in kernel called from 8 threads at once, through the built
// module and directly: each thread saves, queries and loads pictures of its
// own, takes and releases small and large blocks (a large one that one
// thread released may be given to another), reads the statistics, and one
// thread switches the keeping of large blocks off and on meanwhile. Nothing
// may be lost or left behind. A handle closed while another thread writes on
// it reaches no file opened after. The thread-sanitizer build of
// scripts/test.sh runs this program too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "PictureHost.h"
#include "hostkernel/HostKernel.h"

namespace {

namespace fs = std::filesystem;
using picturehost::Picture;

constexpr int kThreads = 8;
constexpr int kRounds = 12;
constexpr int32_t kLargeBlock = 9 << 20; // above the kernel's 8 MiB threshold

// One thread's work; returns what went wrong, or an empty string.
std::string work(int thread, const fs::path &folder, std::latch &start)
{
    const std::string name = (folder / ("t" + std::to_string(thread) + ".cin")).string();
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
        const std::string where = "thread " + std::to_string(thread) + " round " + std::to_string(round) + ": ";
        Picture pic(17 + thread, 5 + round % 4, (unsigned)(thread * kRounds + round));
        if (pic.save(fltSave, name) != RC_SUCCESS) return where + "save failed";
        HostFileInfo info{};
        int32_t closed = -1;
        if (Picture::query(fltInfo, name, info, closed) != RC_SUCCESS || closed != 0 ||
            info.width != (uint32_t)pic.width || info.height != (uint32_t)pic.height)
            return where + "query failed";
        if (pic.load(fltLoad, name) != RC_SUCCESS || !pic.loadedAsSaved()) return where + "load failed";

        // A large block, written at both ends, and a handful of small ones.
        auto *large = static_cast<uint8_t *>(hostMemAlloc(kLargeBlock + thread * 4096, 1, __LINE__, L"stress"));
        if (!large) return where + "no large block";
        large[0] = large[kLargeBlock - 1] = (uint8_t)thread;
        void *small[16];
        for (int i = 0; i < 16; ++i) {
            small[i] = hostMemAlloc(1 + i * 97 + thread, 1, __LINE__, L"stress");
            if (!small[i]) return where + "no small block";
            hostMemFill(small[i], thread, 1 + i * 97 + thread);
        }
        for (int i = 15; i >= 0; --i)
            if (hostMemFree(small[i], __LINE__, L"stress") != 0) return where + "small block not freed";
        if (hostMemFree(large, __LINE__, L"stress") != 0) return where + "large block not freed";

        HostKernelStats stats;
        hostKernelStats(&stats);
        if (stats.liveBlocks < 0 || stats.openHandles < 0) return where + "negative statistics";
        if (thread == 0) hostKernelKeepLargeBlocks(round % 2);
    }
    return {};
}

TEST(KernelThreads, EightThreadsAtOnceLoseNothing)
{
    const fs::path folder = fs::temp_directory_path() / ("kernel-threads-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    HostKernelStats before;
    hostKernelStats(&before);

    std::latch start(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { failures[t] = work(t, folder, start); });
    for (std::thread &thread : threads) thread.join();
    hostKernelKeepLargeBlocks(1);

    for (const std::string &failure : failures) EXPECT_EQ(failure, "");
    HostKernelStats after;
    hostKernelStats(&after);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_EQ(after.badFrees, before.badFrees);
    EXPECT_EQ(after.openHandles, before.openHandles);
    fs::remove_all(folder);
}

// Threads write on a handle as fast as they can while another closes the
// handle and opens a second file at once, which the system may give the
// closed descriptor's number: no byte of the writers' may reach it. (Use of
// a handle from two threads breaks its one-thread rule; the promise that a
// closed handle touches no other file holds all the same.)
TEST(KernelThreads, ACloseRacingAWriteTouchesNoFileOpenedAfter)
{
    const fs::path folder = fs::temp_directory_path() / ("kernel-close-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string written = (folder / "written.cin").string(), opened = (folder / "opened.cin").string();
    constexpr int32_t kCreate = HOST_OPEN_WRITE | HOST_OPEN_CREATE | HOST_OPEN_TRUNCATE | HOST_OPEN_BINARY;
    HostKernelStats before;
    hostKernelStats(&before);
    constexpr int kWriters = 4;
    std::vector<uint8_t> row(512, 0x5A);
    int reached = 0;
    for (int round = 0; round < 1000; ++round) {
        const int32_t handle = hostFileOpen(written.c_str(), kCreate, HOST_PERMIT_WRITE);
        ASSERT_GE(handle, 0);
        std::atomic<int> writing{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&] {
                ++writing;
                while (hostFileWrite(handle, row.data(), (int32_t)row.size()) == (int32_t)row.size()) {
                }
            });
        while (writing < kWriters) std::this_thread::yield();
        EXPECT_EQ(hostFileClose(handle), 0);
        const int32_t other = hostFileOpen(opened.c_str(), kCreate, HOST_PERMIT_WRITE);
        for (std::thread &writer : writers) writer.join();
        ASSERT_GE(other, 0);
        EXPECT_EQ(hostFileClose(other), 0);
        if (fs::file_size(opened) != 0) ++reached;
    }
    EXPECT_EQ(reached, 0) << "rounds in which the closed handle's writes reached the file opened after";
    HostKernelStats after;
    hostKernelStats(&after);
    EXPECT_EQ(after.openHandles, before.openHandles);
    fs::remove_all(folder);
}

} // namespace
