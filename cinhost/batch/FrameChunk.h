// One chunk of a frame list for one task of a farm (--chunk K/N): the K-th,
// counting from 0, of N contiguous chunks of near-equal length, the first
// (count mod N) of them one frame longer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cinhost {

struct FrameChunk {
    uint64_t index = 0;  // K
    uint64_t count = 1;  // N
};

// Parses "K/N" (decimal digits, 0 <= K < N); false with a one-line reason
// in problem when it is malformed or K is not below N.
bool parseFrameChunk(const std::string &text, FrameChunk &chunk, std::string &problem);

// Where the chunk lies in a list of `total` items: items [first, end).
struct ChunkBounds {
    size_t first = 0, end = 0;
};
ChunkBounds chunkBounds(size_t total, const FrameChunk &chunk);

} // namespace cinhost
