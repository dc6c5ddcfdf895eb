// The filter module as the host sees it: loaded by file name, its three
// entry points found by name, and each operation wrapped with the records
// and callbacks it needs. Every failure is thrown as a Failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cinhost/messages/Failure.h"
#include "cinhost/images/Image.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {

struct CinInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t bitsPerPixel = 0;
    int32_t orientation = 0;
    uint32_t imageSize = 0;
};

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
    // The query of a file about to be loaded; fails for an image without
    // pixels, which no image file can hold.
    CinInfo loadable(const std::string &path);
    // Loads the file that loadable() described and hands its rows, upright,
    // to the sink.
    void load(const std::string &path, const CinInfo &facts, RowSink &sink);
    // Loads the file into an image in memory.
    Image load(const std::string &path);
    // Saves the image (top row first) as a Cineon file at fileName; failures
    // name shownName, the file the user asked for.
    void save(const std::string &fileName, const std::string &shownName, const Image &image);
    // The module's file name as it was given.
    const std::string &modulePath() const { return modulePath_; }

private:
    Failure explain(const std::string &path, int32_t code) const;

    std::string modulePath_;
    LoadedModule module_;
    FltInfoProc info_ = nullptr;
    FltLoadProc load_ = nullptr;
    FltSaveProc save_ = nullptr;
};

} // namespace cinhost
