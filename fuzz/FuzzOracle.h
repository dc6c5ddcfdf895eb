// The fuzz checks' shared oracle: the fuzz host's limits, the header as its bytes say, kernel faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/HostRecords.h"
#include "tests/support/TestKernel.h"

namespace cinfuzz {

// The fuzz host's own limits, a host's choices: it grants at most this much
// live memory at once (so a header asking for gigabytes gets RC_NO_MEMORY
// instead of exhausting the fuzzer), and it stops a load after this many
// rows, or a save after this many rows or bytes fetched, with kHostStop.
// Without the row limit a header of width 0 and a huge height, which is
// valid and delivers that many empty rows, would run for minutes.
inline constexpr int64_t kHostMemory = int64_t(64) << 20;
inline constexpr int kMaxRows = 256;
inline constexpr int64_t kMaxFetchedBytes = int64_t(256) << 10;
inline constexpr int32_t kHostStop = -4242;
// What the harness's callbacks answer once they have seen a fault of the
// filter's; the check then reports the fault itself.
inline constexpr int32_t kHarnessStop = -31337;

inline constexpr const char *kFileName = "fuzz.cin";

// Values a refusing callback answers with: anything but 1, the codes of the
// filter itself included.
inline constexpr int32_t kRefusals[8] = {0, 2, -1, -7, -9, 1000, INT32_MIN, INT32_MAX};

inline std::string str(int64_t v) { return std::to_string(v); }

inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The fuzz host's kernel: lean, with finite memory, and every block tagged
// with the module's source tag.
void prepareKernel(testkernel::Kernel &k);

// Bad frees, bad handles and tags, blocks left live: what any call must avoid.
std::string kernelFault(const testkernel::Kernel &k);

// An independent reading of the header, from the bytes alone: what the
// information query and the load must answer before any pixel is read.
struct Header {
    int32_t result = RC_SUCCESS;
    uint32_t width = 0, height = 0, dataOffset = 0;
    int32_t orientation = 0;
    uint8_t interleave = 0;
};

// The header of file f; withDataFormat also reads the interleave code of the
// data format block, as the load does.
Header readHeader(const std::vector<uint8_t> &f, bool withDataFormat);

// Calls each kind of service made in one run.
struct Counts {
    int allocs = 0, reads = 0, writes = 0;
};

// How many of a fault-free run's first calls are each made to fail in turn.
inline constexpr int kSweep = 8;

// Copies the input's first count bytes (fewer if it is shorter) into
// control, which the caller has zeroed, and returns how many it took.
size_t takeControl(const uint8_t *data, size_t size, uint8_t *control, size_t count);

// Kinds: 1 allocation, 2 read (load) or write (save), 3 open.
std::string faultName(int kind, int call);

// Makes call `at` of that kind fail (none for kind 0); a failing read or
// write moves shortBy fewer bytes.
enum class Transfer { Reads, Writes };
void injectFault(testkernel::Kernel &k, int kind, int at, int32_t shortBy, Transfer transfer);

} // namespace cinfuzz
