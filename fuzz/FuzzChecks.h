// Runs one entry point on one hostile input through the in-memory kernel and
// checks everything the host can see: the result code, the records, the rows,
// the blocks and the handles. Shared by the fuzz targets, which abort on a
// failure, and by the regression tests, which replay the inputs they kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cinfuzz {

// Input layouts (README.md in this folder has the byte-by-byte tables):
// - information query: the whole input is the file;
// - load: kLoadControlBytes control bytes, then the file; all-zero control
//   bytes are a plain load with no fault;
// - save: kSaveControlBytes control bytes, then the bytes the host's rows
//   are made of.
constexpr size_t kLoadControlBytes = 8;
constexpr size_t kSaveControlBytes = 12;

// Each returns an empty string when every check held, else what failed.
std::string checkInfo(const uint8_t *data, size_t size);
std::string checkLoad(const uint8_t *data, size_t size);
std::string checkSave(const uint8_t *data, size_t size);

} // namespace cinfuzz
