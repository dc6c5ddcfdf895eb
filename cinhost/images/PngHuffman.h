// Deflate blocks of Huffman codes alone, for the filtered rows of film grain,
// where matches cost more than the literals they replace: each block's own
// literal codes, built from its bytes, or stored blocks where the codes would
// be longer. Several times the speed of zlib's Huffman-only strategy, with
// a bit buffer of the machine's word and longer blocks; the same bytes on
// every platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cinhost {

// The most bytes that huffmanOnlyDeflate writes for size bytes.
size_t huffmanOnlyBound(size_t size);

// Writes the bytes as raw deflate blocks to out (room for huffmanOnlyBound
// bytes) and returns how many it wrote. The last slice of a stream ends
// with the final block; any other ends with an empty stored block on a byte
// boundary, as a sync flush leaves it.
size_t huffmanOnlyDeflate(const uint8_t *bytes, size_t size, bool last, uint8_t *out);

} // namespace cinhost
