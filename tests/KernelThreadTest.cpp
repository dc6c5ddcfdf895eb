// The stand-in kernel called from 8 threads at once, through the built
// module and directly: each thread saves, queries and loads pictures of its
// own, takes and releases small and large blocks (a large one that one
// thread released may be given to another), reads the statistics, and one
// thread switches the keeping of large blocks off and on meanwhile. Nothing
// may be lost or left behind. The thread-sanitizer build of scripts/test.sh
// runs this program too.
#include <gtest/gtest.h>

#include <atomic>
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

} // namespace
