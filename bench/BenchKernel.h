// A lean in-memory host kernel for the benchmarks: one table of named files
// in memory, reads and writes as plain copies, allocations straight from
// malloc with their live and peak byte counts. No event log, no faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace benchkernel {

struct File {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Stores a file under a name, replacing one of the same name.
void put(const std::string &name, std::vector<uint8_t> bytes);
// The file's bytes, or null when there is no such file.
std::vector<uint8_t> *find(const std::string &name);
// Sets aside capacity for a file that a save will write, so that its growth
// costs no reallocation inside the timed loop.
void reserve(const std::string &name, size_t bytes);

int64_t peakBytes();
void resetPeak();

} // namespace benchkernel
