// Chunks of a frame list: --chunk K/N parsed, and where the K-th chunk lies.
#include "cinhost/batch/FrameChunk.h"

#include <algorithm>

namespace cinhost {
namespace {

// Up to 18 decimal digits, so that no value overflows.
bool parseCount(const std::string &text, uint64_t &value)
{
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (uint64_t)(c - '0');
    }
    return true;
}

} // namespace

bool parseFrameChunk(const std::string &text, FrameChunk &chunk, std::string &problem)
{
    const std::string shown = "--chunk '" + text + "'";
    const size_t slash = text.find('/');
    if (slash == std::string::npos || !parseCount(text.substr(0, slash), chunk.index) ||
        !parseCount(text.substr(slash + 1), chunk.count)) {
        problem = shown + ": use K/N, the K-th (from 0) of N chunks, such as 0/4";
        return false;
    }
    if (chunk.count < 1) {
        problem = shown + ": the number of chunks must be at least 1";
        return false;
    }
    if (chunk.index >= chunk.count) {
        problem = shown + ": the chunks of " + std::to_string(chunk.count) + " are numbered 0 to " +
                  std::to_string(chunk.count - 1);
        return false;
    }
    return true;
}

ChunkBounds chunkBounds(size_t total, const FrameChunk &chunk)
{
    // Each chunk is total / N long; the first total % N are one longer.
    const uint64_t base = total / chunk.count, longer = total % chunk.count;
    const uint64_t first = chunk.index * base + std::min(chunk.index, longer);
    const uint64_t length = base + (chunk.index < longer ? 1 : 0);
    return {(size_t)first, (size_t)(first + length)};
}

} // namespace cinhost
