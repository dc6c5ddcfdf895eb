// The header facts of a Cineon file: its sizes, orientation and interleave,
// and the words for a file cut short or a header that declares another size.
#include "cinhost/info/HeaderFacts.h"

#include <algorithm>
#include <cstdio>

#include "cinhost/files/InputFile.h"
#include "cinhost/messages/Failure.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace {

// Where the fields lie in the header.
constexpr size_t kImageDataOffsetAt = 4, kFileSizeAt = 20, kOrientationAt = 192, kChannel1BitsAt = 198,
                 kChannel1WidthAt = 200, kChannel1HeightAt = 204, kInterleaveAt = 680;

} // namespace

HeaderBytes readHeaderBytes(PinnedInput &input)
{
    const std::string &path = input.path();
    std::FILE *file = input.stream();
    HeaderBytes header;
    header.bytes.resize(kCineonHeaderSize);
    // A short read is no failure here: the buffer shrinks to the count that fread returned, so a
    // file of 100 bytes leaves 100 and later code can tell from the size which fields exist.
    header.bytes.resize(std::fread(header.bytes.data(), 1, header.bytes.size(), file));
    // fread returns a short count both at the end of the file and on an error, and only ferror
    // tells the two apart.
    if (std::ferror(file)) throw Failure{path, "cannot read the file", RC_FILE_READ};
    const uint8_t magic[4] = {0x80, 0x2A, 0x5F, 0xD7};
    // The size is tested first so that the comparison never reads past the end of a tiny or empty
    // file.
    if (header.bytes.size() < 4 || !std::equal(magic, magic + 4, header.bytes.begin()))
        throw Failure{path, "not a Cineon file", RC_FILE_FORMAT};
    header.fileSize = input.size();
    return header;
}

HeaderFacts headerFacts(const HeaderBytes &header)
{
    const std::vector<uint8_t> &bytes = header.bytes;
    HeaderFacts facts;
    facts.fileSize = header.fileSize;
    facts.headerBytes = bytes.size();
    auto holds = [&](size_t offset, size_t length) { return offset + length <= bytes.size(); };
    // A total size of 0, which no file has, declares none (as undefined).
    if (holds(kFileSizeAt, 4) && bigEndian32(&bytes[kFileSizeAt]) != 0xFFFFFFFFu && bigEndian32(&bytes[kFileSizeAt]) != 0)
        facts.declaredSize = bigEndian32(&bytes[kFileSizeAt]);
    if (holds(kChannel1HeightAt, 4) && bytes[kChannel1BitsAt] == 10) {
        // Width x height fits 64 bits, four bytes of each and the offset may
        // not: such an end is held at the largest value, past any file.
        const uint64_t offset = bigEndian32(&bytes[kImageDataOffsetAt]);
        const uint64_t pixels = (uint64_t)bigEndian32(&bytes[kChannel1WidthAt]) * bigEndian32(&bytes[kChannel1HeightAt]);
        facts.pixelEnd = pixels > (UINT64_MAX - offset) / 4 ? UINT64_MAX : offset + 4 * pixels;
    }
    if (holds(kOrientationAt, 1)) facts.orientationCode = bytes[kOrientationAt];
    if (holds(kInterleaveAt, 1)) facts.interleave = bytes[kInterleaveAt];
    return facts;
}

bool isCutShort(const HeaderFacts &facts)
{
    // A file that ends exactly at pixelEnd is whole; without a pixelEnd only the header's length
    // counts.
    return facts.fileSize < kCineonHeaderSize || (facts.pixelEnd && facts.fileSize < *facts.pixelEnd);
}

bool declaresAnotherSize(const HeaderFacts &facts)
{
    return !isCutShort(facts) && facts.declaredSize && *facts.declaredSize != facts.fileSize;
}

std::string cutShortDetail(const HeaderFacts &facts)
{
    const std::string size = std::to_string(facts.fileSize) + " bytes, ";
    if (facts.pixelEnd && *facts.pixelEnd == UINT64_MAX)
        return size + "its pixel data would end past byte " + std::to_string(UINT64_MAX);
    if (facts.pixelEnd && facts.fileSize < *facts.pixelEnd)
        return size + "its pixel data ends at byte " + std::to_string(*facts.pixelEnd);
    return size + "its header alone is " + std::to_string(kCineonHeaderSize);
}

std::string declaredSizeDetail(const HeaderFacts &facts)
{
    // Only a set pixelEnd is tested here, so "whole" holds true only after declaresAnotherSize has
    // ruled out a file cut short.
    return "the header declares " + std::to_string(facts.declaredSize.value_or(0)) + " bytes, the file is " +
           std::to_string(facts.fileSize) + (facts.pixelEnd ? " and its pixel data is whole" : "");
}

} // namespace cinhost
