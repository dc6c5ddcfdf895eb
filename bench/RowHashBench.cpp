// The row hash of check's repeated-frame test: XXH3 (64 bits) against the
// standard library's std::hash of a string_view, over the rows of one 2K
// frame (2048 x 1556, 8-bit RGB) of grain, as the module hands them over.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

constexpr size_t kWidth = 2048, kHeight = 1556, kRowBytes = 3 * kWidth;

// Grain: bytes of a 64-bit xorshift, deterministic.
const std::vector<uint8_t> &frame()
{
    static const std::vector<uint8_t> pixels = [] {
        std::vector<uint8_t> bytes(kRowBytes * kHeight);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (uint8_t &b : bytes) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            b = (uint8_t)((state * 0x2545F4914F6CDD1Dull) >> 56);
        }
        return bytes;
    }();
    return pixels;
}

template <typename RowHash>
void hashFrame(benchmark::State &state, RowHash rowHash)
{
    const std::vector<uint8_t> &pixels = frame();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t y = 0; y < kHeight; ++y) sum += rowHash(pixels.data() + y * kRowBytes) ^ (y * 0x9E3779B97F4A7C15ull);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * pixels.size()));
}

void BM_RowHash_StdHash(benchmark::State &state)
{
    hashFrame(state, [](const uint8_t *row) {
        return (uint64_t)std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(row), kRowBytes));
    });
}

void BM_RowHash_XXH3(benchmark::State &state)
{
    hashFrame(state, [](const uint8_t *row) { return (uint64_t)XXH3_64bits(row, kRowBytes); });
}

BENCHMARK(BM_RowHash_StdHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowHash_XXH3)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
