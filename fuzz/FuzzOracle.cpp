// The shared oracle's reading of the header and its verdicts on the kernel.
#include "fuzz/FuzzOracle.h"

#include <cstring>

#include "Common/Io/CinIo.h"

namespace cinfuzz {
namespace {

// Reads the header independently of the filter, and sets up and judges the test kernel. A check
// prepares the kernel and injects its fault before calling the filter, then asks kernelFault about
// errors and leftover blocks. Orientation codes 4 to 7 map like 0 to 3, and a code above 7 counts
// as bottom-left.
int32_t hostOrientation(uint8_t code)
{
    static constexpr int32_t byCode[8] = {ORIENT_TOP_LEFT,     ORIENT_BOTTOM_LEFT, ORIENT_TOP_RIGHT,
                                          ORIENT_BOTTOM_RIGHT, ORIENT_TOP_LEFT,    ORIENT_BOTTOM_LEFT,
                                          ORIENT_TOP_RIGHT,    ORIENT_BOTTOM_RIGHT};
    return code > 7 ? ORIENT_BOTTOM_LEFT : byCode[code];
}

} // namespace

void prepareKernel(testkernel::Kernel &k)
{
    k.logEvents = false;
    k.requiredTag = CIN_SOURCE_TAG;
    k.maxLiveBytes = kHostMemory;
}

std::string kernelFault(const testkernel::Kernel &k)
{
    if (!k.errors.empty()) return "kernel: " + k.errors.front();
    if (!k.live.empty()) return "kernel: " + str((int64_t)k.live.size()) + " block(s) never released";
    return {};
}

Header readHeader(const std::vector<uint8_t> &f, bool withDataFormat)
{
    Header h;
    static constexpr uint8_t magic[4] = {0x80, 0x2A, 0x5F, 0xD7};
    static constexpr uint8_t version[5] = {'V', '4', '.', '5', 0};
    // The order decides the verdict: a 300-byte file with a wrong version gives RC_FILE_VERSION,
    // although it is also too short for the full header.
    if (f.size() < 192) h.result = RC_FILE_READ;
    else if (std::memcmp(f.data(), magic, 4) != 0) h.result = RC_FILE_FORMAT;
    else if (std::memcmp(f.data() + 24, version, 5) != 0) h.result = RC_FILE_VERSION;
    else if (f.size() < 680) h.result = RC_FILE_READ;
    else if (f[198] != 10) h.result = RC_BITS_PER_PIXEL;
    if (h.result != RC_SUCCESS) return h;
    const uint32_t w = be32(&f[200]), hgt = be32(&f[204]);
    const uint64_t rowBytes = 4 * (uint64_t)w;
    // Dividing avoids a product that could overflow, and height 0 is kept from the division. For
    // 65536 x 65536, a row is 262144 bytes and the quotient is 32767, so the image is refused.
    if (rowBytes > INT32_MAX || (hgt && rowBytes > INT32_MAX / hgt)) {
        h.result = RC_FILE_FORMAT;
        return h;
    }
    h.width = w;
    h.height = hgt;
    h.orientation = hostOrientation(f[192]);
    h.dataOffset = be32(&f[4]);
    if (withDataFormat) {
        // The size and orientation stay filled in even when this block is cut short.
        if (f.size() < 712) h.result = RC_FILE_READ;
        else h.interleave = f[680];
    }
    return h;
}

size_t takeControl(const uint8_t *data, size_t size, uint8_t *control, size_t count)
{
    const size_t taken = size < count ? size : count;
    std::memcpy(control, data, taken);
    return taken;
}

std::string faultName(int kind, int call)
{
    static const char *const names[4] = {"", "allocation ", "read or write ", "open "};
    return kind == 0 ? std::string() : names[kind] + str(call) + " failing: ";
}

void injectFault(testkernel::Kernel &k, int kind, int at, int32_t shortBy, Transfer transfer)
{
    switch (kind) {
    case 1: k.failAllocAt = at; break;
    case 2: (transfer == Transfer::Reads ? k.failReadAt : k.failWriteAt) = at; break;
    case 3: k.failOpenAt = at; break;
    default: break;
    }
    // Set for every kind, though only a failing read or write moves bytes.
    k.shortBy = shortBy;
}

} // namespace cinfuzz
