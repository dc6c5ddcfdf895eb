// The information query's fuzz check: one file, queried twice from wherever the host left it.
#include "fuzz/FuzzChecks.h"

#include <cstring>
#include <vector>

#include "fuzz/FuzzOracle.h"
#include "host/FilterEntry.h"

namespace cinfuzz {
namespace {

using testkernel::Kernel;

std::string checkInfoOnce(Kernel &k, int32_t handle, const std::vector<uint8_t> &file)
{
    HostFileInfo info;
    std::memset(&info, 0xA5, sizeof info);
    const HostFileInfo before = info;
    const uint32_t aux[3] = {0x11111111u, 0xA0A1A2A3u, 0xB0B1B2B3u};
    FltInfoRequest request;
    std::memset(&request, 0x5A, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.auxRecord = aux;

    const int32_t result = fltInfo(&request);
    const Header h = readHeader(file, false);
    if (result != h.result) return "fltInfo returned " + str(result) + ", expected " + str(h.result);

    HostFileInfo expected = before;
    if (h.result == RC_SUCCESS) {
        expected.format = FILE_FORMAT_CIN;
        expected.width = h.width;
        expected.height = h.height;
        expected.bitsPerPixel = 24;
        expected.orientation = h.orientation;
        expected.colorOrder = 0;
        expected.auxValue1 = aux[1];
        expected.auxValue2 = aux[2];
        // 4 x ceil(3 x width / 4) bytes a row; within the size limit the whole fits 32 bits.
        expected.imageSize = (uint32_t)((3ull * h.width + 3u) / 4u * 4u * h.height);
    }
    if (std::memcmp(&info, &expected, sizeof info) != 0)
        return result == RC_SUCCESS ? "fltInfo wrote HostFileInfo wrongly"
                                    : "fltInfo touched HostFileInfo on failure";
    if (std::string f = kernelFault(k); !f.empty()) return f;
    if (k.allocs || k.opens || k.closes) return "fltInfo allocated, opened or closed";
    if (!k.handles[(size_t)handle].open) return "fltInfo closed the host's handle";
    return {};
}

} // namespace

std::string checkInfo(const uint8_t *data, size_t size)
{
    testkernel::Scope scope;
    Kernel &k = scope.kernel();
    prepareKernel(k);
    std::vector<uint8_t> &file = k.files[kFileName];
    file.assign(data, data + size);
    const int32_t handle = k.openForHost(kFileName);
    // The host may leave its handle anywhere; the query reads from byte 0.
    k.handles[(size_t)handle].position = size / 2;
    if (std::string f = checkInfoOnce(k, handle, file); !f.empty()) return f;
    // The same answer again, from wherever the first query left the handle.
    if (std::string f = checkInfoOnce(k, handle, file); !f.empty()) return "second query: " + f;
    return {};
}

} // namespace cinfuzz
