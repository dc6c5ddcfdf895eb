// fltLoad of a 4096 x 3112 file through the stand-in kernel (hostkernel)
// and the built module, from a file in /dev/shm: pixel against channel
// interleave, with the kernel's large blocks kept between loads (as a host
// loading frame after frame gets them) and with every block from the C heap.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchHost.h"
#include "host/FilterEntry.h"
#include "hostkernel/HostKernel.h"
#include "tests/support/CinBuilder.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 4096, kHeight = 3112;

std::string imageFile(uint8_t interleave)
{
    const fs::path folder = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string name = (folder / ("cin-kernel-bench-" + std::to_string(interleave) + ".cin")).string();
    cinbuild::Header h;
    h.interleave = interleave;
    const std::vector<uint8_t> bytes = cinbuild::file(cinbuild::pattern(kWidth, kHeight), h);
    std::ofstream(name, std::ios::binary).write((const char *)bytes.data(), (std::streamsize)bytes.size());
    return name;
}

void load(benchmark::State &state, uint8_t interleave, bool keepLargeBlocks)
{
    const std::string name = imageFile(interleave);
    hostKernelKeepLargeBlocks(keepLargeBlocks ? 1 : 0);
    benchhost::Host host;
    FltLoadRequest request = benchhost::loadRequest(host, name, kWidth, kHeight);
    for (auto _ : state)
        if (fltLoad(&request) != RC_SUCCESS) state.SkipWithError("fltLoad failed");
    state.SetBytesProcessed((int64_t)state.iterations() * 4 * (int64_t)kWidth * kHeight);
    fs::remove(name);
}

} // namespace

int main(int argc, char **argv)
{
    for (const bool keep : {true, false})
        for (const auto &[interleave, label] : {std::pair<uint8_t, const char *>{0, "pixel"}, {2, "channel"}})
            benchmark::RegisterBenchmark(
                ("fltLoad.kernel/" + std::string(label) + (keep ? "/kept" : "/heap")).c_str(), load, interleave, keep)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
