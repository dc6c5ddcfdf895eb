// Buffer memory of a load and a save, as the kernel's tracked allocator sees
// it: the most bytes live at once. Rows stream in 7 x W bytes (10 x W while a
// line-interleaved row is reordered), a channel-interleaved image is held
// whole (10 x W x H + 3 x W), and a save holds one packed row (4 x W).
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/CinBuilder.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestKernel.h"

namespace {

TEST(MemoryPeak, LoadHoldsWhatItsLayoutNeedsAndNoMore)
{
    struct Case {
        uint8_t interleave;
        uint32_t width, height;
        int64_t peak;
    };
    const Case cases[] = {
        {0, 1000, 40, 7 * 1000},
        {0, 7, 1, 7 * 7},
        {1, 1000, 40, 10 * 1000},
        {1, 5, 3, 10 * 5},
        {2, 1000, 40, 10 * 1000 * 40 + 3 * 1000},
        {2, 5, 3, 10 * 5 * 3 + 3 * 5},
    };
    for (const Case &c : cases) {
        testkernel::Scope scope;
        auto &k = scope.kernel();
        cinbuild::Header h;
        h.interleave = c.interleave;
        const cinbuild::Image image = cinbuild::pattern(c.width, c.height);
        k.files["in.cin"] = cinbuild::file(image, h);
        testhost::LoadHost host("in.cin", c.width, (int32_t)c.height);
        ASSERT_EQ(host.load(), RC_SUCCESS);
        EXPECT_EQ(host.deliveries.size(), c.height);
        EXPECT_EQ(k.peakBytes, c.peak) << "interleave " << int(c.interleave) << " width " << c.width;
        EXPECT_EQ(k.liveBytes, 0);
    }
}

TEST(MemoryPeak, SaveHoldsOnePackedRow)
{
    for (int32_t height : {1, 300}) {
        testkernel::Scope scope;
        auto &k = scope.kernel();
        testhost::SaveHost host("out.cin", 1000, height);
        ASSERT_EQ(host.save(), RC_SUCCESS);
        EXPECT_EQ(k.peakBytes, 4 * 1000) << "height " << height;
        EXPECT_EQ(k.liveBytes, 0);
        EXPECT_EQ(k.files["out.cin"].size(), 2048u + 4u * 1000u * (uint32_t)height);
    }
}

} // namespace
