// The batch's share of the processors: conversions x threads never exceeds
// the processors this process may run on, and each conversion has one.
#include <gtest/gtest.h>

#include "cinhost/batch/Batch.h"
#include "cinhost/batch/Workers.h"

namespace cinhost {
namespace {

TEST(ThreadBudget, ConversionsTimesThreadsFitTheProcessors)
{
    const unsigned processors = processorCount();
    EXPECT_EQ(threadsPerConversion(1), processors);
    for (unsigned conversions = 1; conversions <= 2 * processors + 1; ++conversions) {
        const unsigned threads = threadsPerConversion(conversions);
        EXPECT_GE(threads, 1u);
        if (conversions <= processors) {
            EXPECT_LE(conversions * threads, processors) << conversions << " conversions";
            // Not less than its share: one more thread each would not fit.
            EXPECT_GT(conversions * (threads + 1), processors) << conversions << " conversions";
        } else {
            EXPECT_EQ(threads, 1u);
        }
    }
}

} // namespace
} // namespace cinhost
