// The benchmarks' load host: it copies every delivered row into a bitmap of
// its own, as a real host does.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/FilterEntry.h"

namespace benchhost {

struct Host {
    HostBitmap bitmap{};
    std::vector<uint8_t> pixels;
    size_t rowBytes = 0;
};

inline int32_t HOST_CALL deliver(uintptr_t, HostBitmap *, uint8_t *row, int32_t, int32_t rowIndex, int32_t,
                                 uintptr_t userData)
{
    auto *host = reinterpret_cast<Host *>(userData);
    std::memcpy(host->pixels.data() + (size_t)rowIndex * host->rowBytes, row, host->rowBytes);
    return 1;
}

// Sizes the host's bitmap for a width x height image and returns the
// request that loads fileName into it (fileName must outlive the request).
inline FltLoadRequest loadRequest(Host &host, const std::string &fileName, uint32_t width, uint32_t height)
{
    host.rowBytes = 3 * (size_t)width;
    host.pixels.assign(host.rowBytes * height, 1);
    host.bitmap.bitsPerPixel = 24;
    host.bitmap.width = (int32_t)width;
    host.bitmap.height = (int32_t)height;
    FltLoadRequest request{};
    request.fileName = fileName.c_str();
    request.bitmap = &host.bitmap;
    request.rowDeliver = deliver;
    request.deliverUserData = reinterpret_cast<uintptr_t>(&host);
    return request;
}

} // namespace benchhost
