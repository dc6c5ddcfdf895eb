// Host-side callbacks for tests: a load host that records every delivered
// row and a save host that serves rows from memory, both able to refuse.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/FilterEntry.h"

namespace testhost {

struct Delivery {
    std::vector<uint8_t> row;
    int32_t flags, rowIndex, rowCount;
    uintptr_t context, userData;
    HostBitmap *bitmap;
    int32_t orientationSeen, colorOrderSeen;
};

struct LoadHost {
    HostBitmap bitmap{};
    FltLoadRequest request{};
    std::string name;
    std::vector<Delivery> deliveries;
    int refuseAt = -1;      // delivery number (0-based) answered with refuseWith
    int32_t refuseWith = 0;
    size_t rowBytes = 0;    // bytes copied from each delivered row (3 x file width)
    std::function<void(HostBitmap &, int32_t rowIndex)> afterRow; // runs after each delivery

    LoadHost(const std::string &fileName, size_t fileWidth, int32_t bitmapHeight);
    LoadHost(const LoadHost &) = delete;
    LoadHost &operator=(const LoadHost &) = delete;
    int32_t load() { return fltLoad(&request); }
};

struct SaveHost {
    HostBitmap bitmap{};
    FltSaveRequest request{};
    std::string name;
    std::vector<std::vector<uint8_t>> rows; // bitmap rows, blue green red; empty: patternByte
    static uint8_t patternByte(int32_t row, size_t i) { return (uint8_t)(i * 7 + (size_t)row * 13 + 1); }
    std::vector<uint8_t> buffer;
    std::vector<int32_t> fetched;           // row indices asked, in order
    int32_t beginResult = 1;
    std::function<void(HostBitmap &)> prepare; // what SaveBeginProc does to the bitmap
    int refuseAt = -1;                      // fetch number (0-based) answered with refuseWith
    int32_t refuseWith = 0;
    int begins = 0, ends = 0;
    void *beginSlots[4] = {};               // addresses SaveBeginProc received
    void *endSlots[4] = {};                 // addresses SaveEndProc received
    uintptr_t beginParamSeen = 0;
    int closesAtEnd = -1;                   // file closes seen when SaveEndProc ran

    SaveHost(const std::string &fileName, int32_t width, int32_t height, int32_t orientation = ORIENT_TOP_LEFT);
    SaveHost(const SaveHost &) = delete;
    SaveHost &operator=(const SaveHost &) = delete;
    int32_t save() { return fltSave(&request); }
};

} // namespace testhost
