// The few facts of a Cineon file that its sizes and shape come from, read
// by the host itself from the header's bytes and the file's size: shared by
// the header dump (info --header) and check, with the words for a file cut
// short and for a header that declares another size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cinhost/files/InputFile.h"

namespace cinhost {

constexpr size_t kCineonHeaderSize = 2048;

// A big-endian 32-bit header value.
inline uint32_t bigEndian32(const uint8_t *bytes)
{
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
}

// The header bytes that the file holds (at most 2048) and its size.
struct HeaderBytes {
    std::vector<uint8_t> bytes;
    uint64_t fileSize = 0;
};

// Reads the header of an open input; throws a Failure when the file cannot
// be read or does not begin with the Cineon magic number.
HeaderBytes readHeaderBytes(PinnedInput &input);

struct HeaderFacts {
    uint64_t fileSize = 0;
    size_t headerBytes = 0;
    // The header's total file size; unset when undefined, 0 or not in the file.
    std::optional<uint64_t> declaredSize;
    // Where the pixel data ends: the image data offset plus one 32-bit word
    // a pixel (three 10-bit samples); unset when channel 1 is not 10 bits
    // or the header does not hold the fields.
    std::optional<uint64_t> pixelEnd;
    // The file's orientation code and interleave; unset when not in the file.
    std::optional<unsigned> orientationCode, interleave;
};

HeaderFacts headerFacts(const HeaderBytes &header);

// The file ends before its header or its pixel data does.
bool isCutShort(const HeaderFacts &facts);
// The header's total file size is not the file's, in a file not cut short.
bool declaresAnotherSize(const HeaderFacts &facts);
// The words for each: "3000 bytes, its pixel data ends at byte 5888";
// "the header declares 12032 bytes, the file is 5888 and its pixel data is
// whole".
std::string cutShortDetail(const HeaderFacts &facts);
std::string declaredSizeDetail(const HeaderFacts &facts);

} // namespace cinhost
