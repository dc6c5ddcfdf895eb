// The built module with the stand-in kernel: a save, an information query
// and a load through real files leave no block, handle or bad free behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/FilterEntry.h"
#include "hostkernel/HostKernel.h"

namespace {

struct Picture {
    HostBitmap bitmap{};
    int32_t width, height;
    std::vector<uint8_t> pixels; // saved rows: blue green red
    std::vector<uint8_t> loaded; // delivered rows: red green blue
    std::vector<uint8_t> fetchRow;
};

Picture *pictureOf(HostBitmap *bitmap)
{
    Picture *p;
    std::memcpy(&p, bitmap->hostBytes0, sizeof p);
    return p;
}

int32_t HOST_CALL begin(HostBitmap *bitmap, uintptr_t *context, uintptr_t, uintptr_t *, uint8_t **buffer,
                        int32_t, uintptr_t, uintptr_t, uintptr_t *)
{
    Picture *p = pictureOf(bitmap);
    p->fetchRow.resize(3 * (size_t)p->width);
    *context = reinterpret_cast<uintptr_t>(p);
    *buffer = p->fetchRow.data();
    return 1;
}

int32_t HOST_CALL end(HostBitmap *, uintptr_t *, uintptr_t *, uint8_t **, uintptr_t *) { return 1; }

int32_t HOST_CALL fetch(HostBitmap *, uintptr_t context, uint8_t *buffer, int32_t row, int32_t, int32_t,
                        int32_t, int32_t, int32_t)
{
    Picture *p = reinterpret_cast<Picture *>(context);
    std::memcpy(buffer, &p->pixels[3 * (size_t)p->width * (size_t)row], 3 * (size_t)p->width);
    return 1;
}

int32_t HOST_CALL deliver(uintptr_t, HostBitmap *bitmap, uint8_t *row, int32_t, int32_t index, int32_t,
                          uintptr_t)
{
    Picture *p = pictureOf(bitmap);
    std::memcpy(&p->loaded[3 * (size_t)p->width * (size_t)index], row, 3 * (size_t)p->width);
    return 1;
}

TEST(Module, SavesQueriesAndLoadsThroughRealFiles)
{
    const std::string name =
        (std::filesystem::temp_directory_path() / ("module-test-" + std::to_string(::getpid()) + ".cin")).string();
    HostKernelStats before;
    hostKernelStats(&before);

    Picture pic;
    pic.width = 33;
    pic.height = 17;
    Picture *self = &pic;
    std::memcpy(pic.bitmap.hostBytes0, &self, sizeof self);
    pic.bitmap.width = pic.width;
    pic.bitmap.height = pic.height;
    pic.bitmap.bitsPerPixel = 24;
    pic.bitmap.orientation = ORIENT_TOP_LEFT;
    pic.pixels.resize(3 * (size_t)pic.width * (size_t)pic.height);
    for (size_t i = 0; i < pic.pixels.size(); ++i) pic.pixels[i] = (uint8_t)(i * 37 + 11);

    FltSaveRequest save{};
    save.fileName = name.c_str();
    save.bitmap = &pic.bitmap;
    save.saveBegin = begin;
    save.saveEnd = end;
    save.rowFetch = fetch;
    ASSERT_EQ(fltSave(&save), RC_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(name), 2048u + 4u * 33u * 17u);

    HostFileInfo info{};
    const uint32_t aux[3] = {0, 5, 6};
    FltInfoRequest query{};
    query.fileHandle = hostFileOpen(name.c_str(), 0, 0x100);
    ASSERT_GE(query.fileHandle, 0);
    query.fileInfo = &info;
    query.auxRecord = aux;
    ASSERT_EQ(fltInfo(&query), RC_SUCCESS);
    EXPECT_EQ(hostFileClose(query.fileHandle), 0); // still open after the query
    EXPECT_EQ(info.width, 33u);
    EXPECT_EQ(info.height, 17u);
    EXPECT_EQ(info.imageSize, 100u * 17u);

    pic.loaded.assign(pic.pixels.size(), 0);
    FltLoadRequest load{};
    load.fileName = name.c_str();
    load.bitmap = &pic.bitmap;
    load.rowDeliver = deliver;
    ASSERT_EQ(fltLoad(&load), RC_SUCCESS);
    for (size_t px = 0; px < pic.pixels.size(); px += 3)
        for (size_t c = 0; c < 3; ++c) ASSERT_EQ(pic.loaded[px + c], pic.pixels[px + 2 - c]) << px;

    HostKernelStats after;
    hostKernelStats(&after);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.badFrees, before.badFrees);
    EXPECT_EQ(after.openHandles, before.openHandles);
    EXPECT_EQ(after.peakBytes, 7 * 33); // a pixel-interleaved load streams rows
    std::filesystem::remove(name);
}

} // namespace
