// The filter module as the host sees it: loaded by file name, its three
// entry points found by name, and each operation wrapped with the records
// and callbacks it needs. Every failure is thrown as a Failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cinhost/files/InputFile.h"
#include "cinhost/images/Image.h"
#include "cinhost/messages/Failure.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {

struct CinInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t bitsPerPixel = 0;
    int32_t orientation = 0;
    uint32_t imageSize = 0;
    // Read from the header by loadable(): where the pixel data begins and
    // how it is laid out (0 pixel, 1 line, 2 channel interleave).
    uint32_t dataOffset = 0;
    uint8_t interleave = 0;
};

// The memory that the module asks for while it loads the file that
// loadable() described: a channel-interleaved file is read whole, 10 bytes
// a pixel; the others a row at a time.
uint64_t moduleLoadBytes(const CinInfo &facts);

// "ORIENT_TOP_LEFT" and so on; "unknown" for any other value.
const char *orientationName(int32_t code);

class Filter {
public:
    explicit Filter(const std::string &modulePath);
    ~Filter();
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    // Opens the file itself and asks the module what it holds.
    CinInfo info(const std::string &path);
    CinInfo info(PinnedInput &input);
    // The query of a file about to be loaded, with the layout of its pixel
    // data read from the header; fails for an image without pixels, which
    // no image file can hold.
    CinInfo loadable(PinnedInput &input);
    // Fails, before anything is allocated for it, for pixel data that the
    // file that loadable() described does not hold: past its end, or in a
    // picture larger than any film frame, mostly holes of a sparse file.
    void checkPixelData(PinnedInput &input, const CinInfo &facts);
    // Loads the file that loadable() described and hands its rows, upright,
    // to the sink. Only rows of the width that the query gave are taken.
    void load(PinnedInput &input, const CinInfo &facts, RowSink &sink);
    // Loads the file that loadable() described into an image in memory.
    Image loadImage(PinnedInput &input, const CinInfo &facts);
    // Saves the image (top row first) as a Cineon file at fileName; failures
    // name shownName, the file the user asked for.
    // With ready, each row is waited for before it goes to the module; a
    // row that never comes fails the save (RC_FILE_READ).
    void save(const std::string &fileName, const std::string &shownName, const Image &image,
              const RowsReady *ready = nullptr);
    // The module's file name as it was given.
    const std::string &modulePath() const { return modulePath_; }

private:
    Failure explain(PinnedInput &input, int32_t code) const;

    std::string modulePath_;
    LoadedModule module_;
    FltInfoProc info_ = nullptr;
    FltLoadProc load_ = nullptr;
    FltSaveProc save_ = nullptr;
};

} // namespace cinhost
