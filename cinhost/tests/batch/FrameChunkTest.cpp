// The chunks of --chunk K/N: where each lies in a list, that the N chunks
// of a list cover it once, in order, and which values are refused.
#include <string>

#include <gtest/gtest.h>

#include "cinhost/batch/FrameChunk.h"

namespace {

using cinhost::ChunkBounds;
using cinhost::FrameChunk;
using cinhost::chunkBounds;
using cinhost::parseFrameChunk;

// Parses a value that the test expects to be accepted. A refusal is reported with its text and
// problem, but the test goes on with what was parsed.
FrameChunk chunk(const std::string &text)
{
    FrameChunk parsed;
    std::string problem;
    EXPECT_TRUE(parseFrameChunk(text, parsed, problem)) << text << ": " << problem;
    return parsed;
}

TEST(FrameChunk, WhereEachChunkLies)
{
    // The expected bounds are half open: first belongs to the chunk and end does not, so equal
    // bounds mean an empty chunk.
    struct Case {
        size_t total;
        const char *chunk;
        size_t first, end;
    } cases[] = {
        {100, "1/4", 25, 50},     // --frames 1001-1100: 1026-1050
        {100, "0/3", 0, 34},      // the first (100 mod 3) chunks are one longer
        {100, "1/3", 34, 67},
        {100, "2/3", 67, 100},
        {10, "3/4", 8, 10},       // 3, 3, 2, 2
        {1, "0/1", 0, 1},
        {3, "3/5", 3, 3},         // more chunks than frames: the last are empty
        {3, "4/5", 3, 3},
        {0, "0/2", 0, 0},
        {1000000, "999999/1000000", 999999, 1000000},
        {7, "0/999999999999999999", 0, 1},
    };
    for (const Case &c : cases) {
        const ChunkBounds bounds = chunkBounds(c.total, chunk(c.chunk));
        EXPECT_EQ(bounds.first, c.first) << c.total << " " << c.chunk;
        EXPECT_EQ(bounds.end, c.end) << c.total << " " << c.chunk;
    }
}

TEST(FrameChunk, TheChunksCoverTheListOnceInOrder)
{
    for (size_t total : {0, 1, 2, 5, 99, 100, 101, 1001})
        for (uint64_t count : {1, 2, 3, 4, 7, 100, 1500}) {
            // The next variable holds the end of the chunk before. The extremes start at the wrong
            // ends, so the first chunk sets both.
            size_t next = 0, shortest = total, longest = 0;
            for (uint64_t index = 0; index < count; ++index) {
                const ChunkBounds bounds = chunkBounds(total, FrameChunk{index, count});
                // Stops at the first gap or overlap, as the chunks after it would fail as well.
                ASSERT_EQ(bounds.first, next) << total << " " << index << "/" << count;
                // Must hold before the lengths are taken, since an unsigned difference would wrap.
                ASSERT_LE(bounds.first, bounds.end);
                shortest = std::min(shortest, bounds.end - bounds.first);
                longest = std::max(longest, bounds.end - bounds.first);
                next = bounds.end;
            }
            EXPECT_EQ(next, total) << total << " in " << count;
            // For instance, 101 in 4 gives 26, 25, 25 and 25.
            EXPECT_LE(longest - shortest, 1u) << total << " in " << count;
        }
}

TEST(FrameChunk, RefusedValues)
{
    // Chunks count from 0, so 4/4 is already past the last one.
    for (const char *text : {"4/4", "5/4", "0/0", "1/0", "", "/", "1/", "/4", "x/4", "1/x", "-1/4", "+1/4", " 1/4",
                             "1/4 ", "1/4/4", "1.0/4", "1e2/400", "1234567890123456789/2"}) {
        FrameChunk parsed;
        std::string problem;
        EXPECT_FALSE(parseFrameChunk(text, parsed, problem)) << text;
        // The complaint must show the value as it was given.
        EXPECT_NE(problem.find(std::string("--chunk '") + text + "'"), std::string::npos) << problem;
    }
}

} // namespace
