// Huffman-only deflate blocks: a histogram of each block, code lengths of
// at most 15 bits from a Huffman tree (the counts halved until the longest
// fits), canonical codes, and the block's literals through a 64-bit bit
// buffer. Ties in the tree are broken by node number, so the codes, and the
// bytes, never depend on the standard library's heap.
#include "cinhost/images/PngHuffman.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <queue>
#include <type_traits>
#include <utility>
#include <vector>

namespace cinhost {
namespace {

// Bytes a block: long enough that its code tables cost nothing to speak of,
// short enough that the codes follow the picture down a slice; two stored
// blocks' worth, for the blocks that are stored.
constexpr size_t kStoredBytes = 65535;  // the most one stored block holds
constexpr size_t kBlockBytes = 2 * kStoredBytes;
constexpr int kLiteralCodes = 257;      // the bytes and the end of the block
constexpr int kLengthCodes = 19;        // the code lengths' own alphabet
constexpr int kEndOfBlock = 256;
// The order in which the code lengths' own code lengths are sent.
constexpr uint8_t kLengthOrder[kLengthCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Bits go out least significant first, through a buffer of the machine's
// word: a 64-bit build flushes 32 bits at a time and may take two codes
// between flushes, a 32-bit one 16 bits and one code. Every value put is
// of 15 bits at most.
class BitWriter {
public:
    explicit BitWriter(uint8_t *out) : out_(out) {}
    void put(uint32_t value, int count)
    {
        bits_ |= (Bits)value << filled_;
        filled_ += count;
        flushIfFull();
    }
    // The bytes' codes, each entry a code (low 16 bits) and its length.
    // On a little-endian machine without a branch: a few codes go into the
    // buffer, the whole buffer is stored (up to 8 bytes past the end, which
    // huffmanOnlyBound leaves room for) and the whole bytes of it counted
    // out. The state is held in locals: a store through the output's bytes
    // could change the members, as far as the compiler knows.
    void putCodes(const uint8_t *bytes, size_t size, const uint32_t *entries)
    {
        size_t k = 0;
        if constexpr (std::endian::native == std::endian::little) {
            while (filled_ >= 8) {
                out_[written_++] = (uint8_t)bits_;
                bits_ >>= 8;
                filled_ -= 8;
            }
            // Codes of 15 bits at most after at most 7 bits left.
            constexpr size_t kPerStore = sizeof(Bits) == 8 ? 3 : 1;
            Bits bits = bits_;
            int filled = filled_;
            uint8_t *to = out_ + written_;
            for (; k + kPerStore <= size; k += kPerStore) {
                for (size_t j = 0; j < kPerStore; ++j) {
                    const uint32_t entry = entries[bytes[k + j]];
                    bits |= (Bits)(entry & 0xFFFF) << filled;
                    filled += (int)(entry >> 16);
                }
                std::memcpy(to, &bits, sizeof bits);
                to += filled >> 3;
                bits >>= filled & ~7;
                filled &= 7;
            }
            bits_ = bits;
            filled_ = filled;
            written_ = (size_t)(to - out_);
        }
        for (; k < size; ++k) {
            const uint32_t entry = entries[bytes[k]];
            put(entry & 0xFFFF, (int)(entry >> 16));
        }
    }
    // Zero bits up to the next byte boundary, and everything out.
    void align()
    {
        while (filled_ > 0) {
            out_[written_++] = (uint8_t)bits_;
            bits_ >>= 8;
            filled_ = filled_ > 8 ? filled_ - 8 : 0;
        }
        bits_ = 0;
    }
    void bytes(const uint8_t *data, size_t size)
    {
        std::memcpy(out_ + written_, data, size);
        written_ += size;
    }
    size_t written() const { return written_; }

private:
    using Bits = std::conditional_t<sizeof(size_t) >= 8, uint64_t, uint32_t>;
    static constexpr int kFlushBits = 4 * (int)sizeof(Bits);

    // The low kFlushBits of the bits, the first sent in the first byte.
    static void store(uint8_t *to, Bits bits)
    {
        if constexpr (std::endian::native == std::endian::little) {
            const auto low = (std::conditional_t<kFlushBits == 32, uint32_t, uint16_t>)bits;
            std::memcpy(to, &low, sizeof low);
        } else {
            for (int k = 0; k < kFlushBits / 8; ++k) to[k] = (uint8_t)(bits >> (8 * k));
        }
    }
    void flushIfFull()
    {
        if (filled_ < kFlushBits) return;
        store(out_ + written_, bits_);
        written_ += kFlushBits / 8;
        bits_ >>= kFlushBits;
        filled_ -= kFlushBits;
    }

    uint8_t *out_;
    Bits bits_ = 0;
    int filled_ = 0;
    size_t written_ = 0;
};

// Code lengths of at most limit bits for the counts; symbols of count 0 get
// none. A lone symbol gets a partner, so that every code is complete.
void codeLengths(const uint32_t *counts, int symbols, int limit, uint8_t *lengths)
{
    std::vector<uint64_t> weight(counts, counts + symbols);
    for (;;) {
        std::fill(lengths, lengths + symbols, 0);
        std::vector<int> used;
        for (int s = 0; s < symbols; ++s)
            if (weight[s]) used.push_back(s);
        if (used.size() <= 1) {
            const int lone = used.empty() ? 0 : used[0];
            lengths[lone] = 1;
            lengths[lone == 0 ? 1 : 0] = 1;
            return;
        }
        // Nodes: the used symbols, then the joined pairs; the lightest
        // first, the lower number first among equals.
        const size_t leaves = used.size();
        std::vector<uint64_t> nodeWeight(2 * leaves - 1);
        std::vector<size_t> parent(2 * leaves - 1, 0);
        using Entry = std::pair<uint64_t, size_t>;
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> lightest;
        for (size_t i = 0; i < leaves; ++i) {
            nodeWeight[i] = weight[used[i]];
            lightest.push({nodeWeight[i], i});
        }
        for (size_t next = leaves; next < 2 * leaves - 1; ++next) {
            const size_t a = lightest.top().second;
            lightest.pop();
            const size_t b = lightest.top().second;
            lightest.pop();
            nodeWeight[next] = nodeWeight[a] + nodeWeight[b];
            parent[a] = parent[b] = next;
            lightest.push({nodeWeight[next], next});
        }
        // Depths from the root (the last node) down.
        std::vector<int> depth(2 * leaves - 1, 0);
        int deepest = 0;
        for (size_t i = 2 * leaves - 1; i-- > 0;) {
            if (i == 2 * leaves - 2) continue;
            depth[i] = depth[parent[i]] + 1;
            if (i < leaves) deepest = std::max(deepest, depth[i]);
        }
        if (deepest <= limit) {
            for (size_t i = 0; i < leaves; ++i) lengths[used[i]] = (uint8_t)depth[i];
            return;
        }
        for (int s = 0; s < symbols; ++s)
            if (weight[s]) weight[s] = (weight[s] + 1) / 2;
    }
}

// Canonical codes for the lengths, bit-reversed, as deflate sends them.
void canonicalCodes(const uint8_t *lengths, int symbols, uint16_t *codes)
{
    int perLength[16] = {};
    for (int s = 0; s < symbols; ++s) ++perLength[lengths[s]];
    perLength[0] = 0;
    int next[16] = {};
    for (int bits = 1, code = 0; bits < 16; ++bits) {
        code = (code + perLength[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int s = 0; s < symbols; ++s) {
        const int length = lengths[s];
        if (!length) continue;
        const unsigned code = (unsigned)next[length]++;
        unsigned reversed = 0;
        for (int k = 0; k < length; ++k) reversed |= ((code >> k) & 1u) << (length - 1 - k);
        codes[s] = (uint16_t)reversed;
    }
}

// The literal and distance code lengths as the header sends them: runs of
// zeros (17, 18) and repeats of the length before (16), each with its extra
// bits.
struct LengthRun {
    uint8_t symbol, extra, extraBits;
};

std::vector<LengthRun> lengthRuns(const uint8_t *lengths, int count)
{
    std::vector<LengthRun> runs;
    for (int i = 0; i < count;) {
        const uint8_t length = lengths[i];
        int run = 1;
        while (i + run < count && lengths[i + run] == length) ++run;
        int left = run;
        if (length == 0) {
            while (left >= 11) {
                const int take = std::min(left, 138);
                runs.push_back({18, (uint8_t)(take - 11), 7});
                left -= take;
            }
            if (left >= 3) {
                runs.push_back({17, (uint8_t)(left - 3), 3});
                left = 0;
            }
        } else {
            runs.push_back({length, 0, 0});
            --left;
            while (left >= 3) {
                const int take = std::min(left, 6);
                runs.push_back({16, (uint8_t)(take - 3), 2});
                left -= take;
            }
        }
        for (; left > 0; --left) runs.push_back({length, 0, 0});
        i += run;
    }
    return runs;
}

// One block of size bytes, coded or stored, whichever is shorter.
void writeBlock(BitWriter &out, const uint8_t *bytes, size_t size, bool final)
{
    // Four histograms, summed: the counts of one byte value after another
    // do not wait on each other.
    uint32_t partial[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++partial[0][bytes[i]];
        ++partial[1][bytes[i + 1]];
        ++partial[2][bytes[i + 2]];
        ++partial[3][bytes[i + 3]];
    }
    for (; i < size; ++i) ++partial[0][bytes[i]];
    uint32_t counts[kLiteralCodes];
    for (int v = 0; v < 256; ++v) counts[v] = partial[0][v] + partial[1][v] + partial[2][v] + partial[3][v];
    counts[kEndOfBlock] = 1;

    uint8_t lengths[kLiteralCodes + 2];
    codeLengths(counts, kLiteralCodes, 15, lengths);
    // No distances are used: two codes of one bit, as zlib sends them.
    lengths[kLiteralCodes] = lengths[kLiteralCodes + 1] = 1;
    const std::vector<LengthRun> runs = lengthRuns(lengths, kLiteralCodes + 2);
    uint32_t runCounts[kLengthCodes] = {};
    for (const LengthRun &run : runs) ++runCounts[run.symbol];
    uint8_t runLengths[kLengthCodes];
    codeLengths(runCounts, kLengthCodes, 7, runLengths);
    int sentRunLengths = kLengthCodes;
    while (sentRunLengths > 4 && runLengths[kLengthOrder[sentRunLengths - 1]] == 0) --sentRunLengths;

    uint64_t codedBits = 3 + 5 + 5 + 4 + 3 * (uint64_t)sentRunLengths;
    for (const LengthRun &run : runs) codedBits += runLengths[run.symbol] + run.extraBits;
    for (int v = 0; v < kLiteralCodes; ++v) codedBits += (uint64_t)counts[v] * lengths[v];
    const size_t storedBlocks = std::max<size_t>(1, (size + kStoredBytes - 1) / kStoredBytes);
    const uint64_t storedBits = 8 * (uint64_t)size + storedBlocks * (3 + 7 + 32);

    if (storedBits < codedBits) {
        for (size_t at = 0, k = 0; k < storedBlocks; ++k) {
            const size_t take = std::min(kStoredBytes, size - at);
            out.put(final && k + 1 == storedBlocks ? 1 : 0, 1);
            out.put(0, 2);
            out.align();
            const uint8_t head[4] = {(uint8_t)take, (uint8_t)(take >> 8), (uint8_t)~take, (uint8_t)(~take >> 8)};
            out.bytes(head, 4);
            out.bytes(bytes + at, take);
            at += take;
        }
        return;
    }

    uint16_t codes[kLiteralCodes] = {}, runCodes[kLengthCodes] = {};
    canonicalCodes(lengths, kLiteralCodes, codes);
    canonicalCodes(runLengths, kLengthCodes, runCodes);
    out.put(final ? 1 : 0, 1);
    out.put(2, 2);
    out.put(kLiteralCodes - 257, 5);
    out.put(2 - 1, 5);
    out.put((uint32_t)(sentRunLengths - 4), 4);
    for (int k = 0; k < sentRunLengths; ++k) out.put(runLengths[kLengthOrder[k]], 3);
    for (const LengthRun &run : runs) {
        out.put(runCodes[run.symbol], runLengths[run.symbol]);
        if (run.extraBits) out.put(run.extra, run.extraBits);
    }
    uint32_t entries[256];
    for (int v = 0; v < 256; ++v) entries[v] = codes[v] | (uint32_t)lengths[v] << 16;
    out.putCodes(bytes, size, entries);
    out.put(codes[kEndOfBlock], lengths[kEndOfBlock]);
}

} // namespace

size_t huffmanOnlyBound(size_t size)
{
    // A block is coded only where that is no longer than storing it, as
    // writeBlock counts a stored block's head (42 bits at most); then the
    // closing empty block, and the 8 bytes that putCodes stores past the end.
    return size + 6 * (size / kStoredBytes + 2) + 16;
}

size_t huffmanOnlyDeflate(const uint8_t *bytes, size_t size, bool last, uint8_t *out)
{
    BitWriter writer(out);
    size_t at = 0;
    do {
        const size_t take = std::min(kBlockBytes, size - at);
        writeBlock(writer, bytes + at, take, last && at + take == size);
        at += take;
    } while (at < size);
    if (!last) {
        // An empty stored block brings the end to a byte boundary.
        writer.put(0, 3);
        writer.align();
        const uint8_t empty[4] = {0x00, 0x00, 0xFF, 0xFF};
        writer.bytes(empty, 4);
    } else {
        writer.align();
    }
    return writer.written();
}

} // namespace cinhost
