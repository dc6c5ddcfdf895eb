// Benchmarks: the two sample conversions on one row and on whole images,
// each beside memcpy of the same input size in the same run, the scalar
// reference beside them, and fltLoad of each interleave and fltSave through
// the tests' in-memory kernel in its lean mode. Throughput is in bytes of
// input per second: packed words for unpacking and loading, 8-bit triples
// for packing and saving.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Io/CinSamples.h"
#include "bench/BenchHost.h"
#include "host/FilterEntry.h"
#include "tests/support/CinBuilder.h"
#include "tests/support/TestKernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The kernel without its event log, so that each service call costs little
// more than the copy or allocation it makes.
testkernel::Kernel &leanKernel(testkernel::Scope &scope)
{
    testkernel::Kernel &k = scope.kernel();
    k.logEvents = false;
    return k;
}

struct Size {
    std::string name;
    uint32_t width, height;
};

const Size kSizes[] = {
    {"row2048", 2048, 1},
    {"row4096", 4096, 1},
    {"image2048x1556", 2048, 1556},
    {"image4096x3112", 4096, 3112},
};

Bytes noise(size_t n)
{
    Bytes out(n);
    uint32_t seed = 12345;
    for (auto &b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = (uint8_t)(seed >> 24);
    }
    return out;
}

// The conversions: both buffers are written once before timing, so that no
// page is first touched inside the timed loop.
void unpack(benchmark::State &state, size_t inputBytes, int32_t (*convert)(const uint8_t *, uint8_t *, int32_t))
{
    const Bytes source = noise(inputBytes);
    Bytes destination(inputBytes / 4 * 3, 1);
    for (auto _ : state) {
        convert(source.data(), destination.data(), (int32_t)inputBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)inputBytes);
}

void pack(benchmark::State &state, size_t inputBytes, int32_t (*convert)(uint8_t *, const uint8_t *, int32_t))
{
    const Bytes source = noise(inputBytes);
    Bytes destination(inputBytes / 3 * 4, 1);
    for (auto _ : state) {
        convert(destination.data(), source.data(), (int32_t)inputBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)inputBytes);
}

void copy(benchmark::State &state, size_t inputBytes)
{
    const Bytes source = noise(inputBytes);
    Bytes destination(inputBytes, 1);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), inputBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)inputBytes);
}

// The load host, and a save host that fetches rows from its bitmap.
using benchhost::Host;

int32_t HOST_CALL saveBegin(HostBitmap *bitmap, uintptr_t *fetchContext, uintptr_t, uintptr_t *,
                            uint8_t **fetchBuffer, int32_t, uintptr_t, uintptr_t, uintptr_t *beginData)
{
    Host *host;
    std::memcpy(&host, bitmap->hostBytes0, sizeof host);
    *fetchContext = reinterpret_cast<uintptr_t>(host);
    *fetchBuffer = host->pixels.data() + host->pixels.size() - host->rowBytes; // scratch row at the end
    *beginData = 0;
    return 1;
}

int32_t HOST_CALL saveEnd(HostBitmap *, uintptr_t *, uintptr_t *, uint8_t **, uintptr_t *) { return 1; }

int32_t HOST_CALL fetch(HostBitmap *, uintptr_t fetchContext, uint8_t *fetchBuffer, int32_t rowIndex, int32_t,
                        int32_t, int32_t, int32_t, int32_t)
{
    auto *host = reinterpret_cast<Host *>(fetchContext);
    std::memcpy(fetchBuffer, host->pixels.data() + (size_t)rowIndex * host->rowBytes, host->rowBytes);
    return 1;
}

void load(benchmark::State &state, uint8_t interleave, uint32_t width, uint32_t height)
{
    const std::string name = "load" + std::to_string(interleave) + ".cin";
    cinbuild::Header h;
    h.interleave = interleave;
    testkernel::Scope scope;
    testkernel::Kernel &k = leanKernel(scope);
    k.files[name] = cinbuild::file(cinbuild::pattern(width, height), h);

    Host host;
    FltLoadRequest request = benchhost::loadRequest(host, name, width, height);
    k.peakBytes = k.liveBytes;
    for (auto _ : state)
        if (fltLoad(&request) != RC_SUCCESS) state.SkipWithError("fltLoad failed");
    state.SetBytesProcessed((int64_t)state.iterations() * 4 * (int64_t)width * height);
    state.counters["peakBytes"] = (double)k.peakBytes;
}

void save(benchmark::State &state, uint32_t width, uint32_t height)
{
    Host host;
    host.rowBytes = 3 * (size_t)width;
    host.pixels = noise(host.rowBytes * (height + 1));
    host.bitmap.bitsPerPixel = 24;
    host.bitmap.width = (int32_t)width;
    host.bitmap.height = (int32_t)height;
    host.bitmap.orientation = ORIENT_TOP_LEFT;
    Host *self = &host;
    std::memcpy(host.bitmap.hostBytes0, &self, sizeof self);
    // The whole file written once before timing, so that neither a page's
    // first touch nor a reallocation falls inside the timed loop.
    testkernel::Scope scope;
    testkernel::Kernel &k = leanKernel(scope);
    std::vector<uint8_t> &file = k.files["save.cin"];
    file.assign(2048 + 4 * (size_t)width * height, 1);
    FltSaveRequest request{};
    request.fileName = "save.cin";
    request.bitmap = &host.bitmap;
    request.saveBegin = saveBegin;
    request.saveEnd = saveEnd;
    request.rowFetch = fetch;
    k.peakBytes = k.liveBytes;
    for (auto _ : state) {
        file.clear(); // a host saves to a new or empty file
        if (fltSave(&request) != RC_SUCCESS) state.SkipWithError("fltSave failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 3 * (int64_t)width * height);
    state.counters["peakBytes"] = (double)k.peakBytes;
}

} // namespace

int main(int argc, char **argv)
{
    for (const Size &s : kSizes) {
        const size_t pixels = (size_t)s.width * s.height;
        benchmark::RegisterBenchmark(("unpack/" + s.name).c_str(), unpack, 4 * pixels, cinUnpackWords);
        benchmark::RegisterBenchmark(("unpack.scalar/" + s.name).c_str(), unpack, 4 * pixels, cinUnpackWordsScalar);
        benchmark::RegisterBenchmark(("unpack.memcpy/" + s.name).c_str(), copy, 4 * pixels);
        benchmark::RegisterBenchmark(("pack/" + s.name).c_str(), pack, 3 * pixels, cinPackTriples);
        benchmark::RegisterBenchmark(("pack.scalar/" + s.name).c_str(), pack, 3 * pixels, cinPackTriplesScalar);
        benchmark::RegisterBenchmark(("pack.memcpy/" + s.name).c_str(), copy, 3 * pixels);
    }
    for (const Size &s : kSizes) {
        if (s.height == 1) continue;
        for (uint8_t interleave : {0, 1, 2})
            benchmark::RegisterBenchmark(("fltLoad" + std::to_string(interleave) + "/" + s.name).c_str(), load,
                                         interleave, s.width, s.height)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("fltSave/" + s.name).c_str(), save, s.width, s.height)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
