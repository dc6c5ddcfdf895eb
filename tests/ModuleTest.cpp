// The built module with the stand-in kernel: a save, an information query
// and a load through real files leave no block, handle or bad free behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PictureHost.h"
#include "hostkernel/HostKernel.h"

namespace {

using picturehost::Picture;

TEST(Module, SavesQueriesAndLoadsThroughRealFiles)
{
    const std::string name =
        (std::filesystem::temp_directory_path() / ("module-test-" + std::to_string(::getpid()) + ".cin")).string();
    HostKernelStats before;
    hostKernelStats(&before);

    Picture pic(33, 17);
    ASSERT_EQ(pic.save(fltSave, name), RC_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(name), 2048u + 4u * 33u * 17u);

    HostFileInfo info{};
    int32_t closed = -1;
    ASSERT_EQ(Picture::query(fltInfo, name, info, closed), RC_SUCCESS);
    EXPECT_EQ(closed, 0); // still open after the query
    EXPECT_EQ(info.width, 33u);
    EXPECT_EQ(info.height, 17u);
    EXPECT_EQ(info.imageSize, 100u * 17u);

    ASSERT_EQ(pic.load(fltLoad, name), RC_SUCCESS);
    EXPECT_TRUE(pic.loadedAsSaved());

    HostKernelStats after;
    hostKernelStats(&after);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.badFrees, before.badFrees);
    EXPECT_EQ(after.openHandles, before.openHandles);
    EXPECT_EQ(after.peakBytes, 7 * 33); // a pixel-interleaved load streams rows
    std::filesystem::remove(name);
}

} // namespace
