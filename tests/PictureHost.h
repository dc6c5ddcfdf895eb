// A host that keeps a picture in memory: saves it through fltSave, asks
// fltInfo about the file and loads it back through fltLoad, with the
// callbacks and records a host fills. The entry points are passed in, so
// that the same host drives the module linked into a test or one loaded by
// path; the host services are whichever the program resolves.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <cinfilter/FilterEntry.h>
#include <cinfilter/HostServices.h>

namespace picturehost {

struct Picture {
    HostBitmap bitmap{};
    int32_t width, height;
    std::vector<uint8_t> pixels; // saved rows: blue green red
    std::vector<uint8_t> loaded; // delivered rows: red green blue
    std::vector<uint8_t> fetchRow;

    // A picture whose bytes differ with seed, rows top down.
    Picture(int32_t w, int32_t h, unsigned seed = 0) : width(w), height(h)
    {
        Picture *self = this;
        std::memcpy(bitmap.hostBytes0, &self, sizeof self);
        bitmap.width = w;
        bitmap.height = h;
        bitmap.bitsPerPixel = 24;
        bitmap.orientation = ORIENT_TOP_LEFT;
        pixels.resize(3 * (size_t)w * (size_t)h);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t)(i * 37 + 11 + seed * 101);
    }
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;

    static Picture *of(HostBitmap *bitmap)
    {
        Picture *p;
        std::memcpy(&p, bitmap->hostBytes0, sizeof p);
        return p;
    }
    size_t rowBytes() const { return 3 * (size_t)width; }

    static int32_t HOST_CALL begin(HostBitmap *bitmap, uintptr_t *context, uintptr_t, uintptr_t *,
                                   uint8_t **buffer, int32_t, uintptr_t, uintptr_t, uintptr_t *)
    {
        Picture *p = of(bitmap);
        p->fetchRow.resize(p->rowBytes());
        *context = reinterpret_cast<uintptr_t>(p);
        *buffer = p->fetchRow.data();
        return 1;
    }
    static int32_t HOST_CALL end(HostBitmap *, uintptr_t *, uintptr_t *, uint8_t **, uintptr_t *) { return 1; }
    static int32_t HOST_CALL fetch(HostBitmap *, uintptr_t context, uint8_t *buffer, int32_t row, int32_t,
                                   int32_t, int32_t, int32_t, int32_t)
    {
        Picture *p = reinterpret_cast<Picture *>(context);
        std::memcpy(buffer, &p->pixels[p->rowBytes() * (size_t)row], p->rowBytes());
        return 1;
    }
    static int32_t HOST_CALL deliver(uintptr_t, HostBitmap *bitmap, uint8_t *row, int32_t, int32_t index,
                                     int32_t, uintptr_t)
    {
        Picture *p = of(bitmap);
        std::memcpy(&p->loaded[p->rowBytes() * (size_t)index], row, p->rowBytes());
        return 1;
    }

    int32_t save(FltSaveProc entry, const std::string &name)
    {
        FltSaveRequest request{};
        request.fileName = name.c_str();
        request.bitmap = &bitmap;
        request.saveBegin = begin;
        request.saveEnd = end;
        request.rowFetch = fetch;
        return entry(&request);
    }

    // The host opens the file to read, as for any query, and closes it after
    // (hostFileClose's result in closed: 0 when the query left it open).
    static int32_t query(FltInfoProc entry, const std::string &name, HostFileInfo &fileInfo, int32_t &closed)
    {
        const uint32_t aux[3] = {0, 5, 6};
        FltInfoRequest request{};
        request.fileHandle = hostFileOpen(name.c_str(), HOST_OPEN_READ | HOST_OPEN_BINARY, HOST_PERMIT_READ);
        if (request.fileHandle == -1) return RC_FILE_OPEN;
        request.fileInfo = &fileInfo;
        request.auxRecord = aux;
        const int32_t result = entry(&request);
        closed = hostFileClose(request.fileHandle);
        return result;
    }

    int32_t load(FltLoadProc entry, const std::string &name)
    {
        loaded.assign(pixels.size(), 0);
        FltLoadRequest request{};
        request.fileName = name.c_str();
        request.bitmap = &bitmap;
        request.rowDeliver = deliver;
        return entry(&request);
    }

    // Whether the delivered rows are the saved ones, red and blue swapped back.
    bool loadedAsSaved() const
    {
        for (size_t px = 0; px < pixels.size(); px += 3)
            for (size_t c = 0; c < 3; ++c)
                if (loaded[px + c] != pixels[px + 2 - c]) return false;
        return true;
    }
};

} // namespace picturehost
