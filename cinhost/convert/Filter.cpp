// The filter module loaded by file name, its entry points called with the host's records.
#include "cinhost/convert/Filter.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "cinhost/messages/Failure.h"
#include "cinhost/files/InputFile.h"
#include "cinhost/platform/Interrupt.h"
#include "host/HostServices.h"
#include "hostkernel/HostKernel.h"

namespace cinhost {
namespace {

// The load's callback state: the picture's size, the sink, and a row for
// mirroring.
struct LoadTarget {
    uint32_t width;
    uint32_t height;
    RowSink *sink;
    std::vector<uint8_t> mirror;
    uint32_t rowsPlaced;
};

// What the row callback answers when the sink stops the load, or when the
// bitmap no longer has the query's width; a callback's own value comes back
// from fltLoad unchanged.
constexpr int32_t kSinkStopped = -1000;
constexpr int32_t kWidthChanged = -1001;
constexpr int32_t kRowShort = -1002;

// A picture larger than this (4 bytes a pixel: beyond an 8K film frame)
// must hold at least half of its pixel data as data on disk, not as holes.
constexpr uint64_t kSparseCheckBytes = uint64_t(256) << 20;

// Places each delivered row by the orientation that the module stored in the
// bitmap before the first row: bottom-up files fill the picture from its
// last row, right-to-left files have every row mirrored.
int32_t HOST_CALL deliverRow(uintptr_t, HostBitmap *bitmap, uint8_t *row, int32_t, int32_t rowIndex,
                             int32_t, uintptr_t userData) noexcept
{
    LoadTarget *target = reinterpret_cast<LoadTarget *>(userData);
    if (rowIndex < 0 || (uint32_t)rowIndex >= target->height) return RC_FILE_FORMAT;
    // Each row copy below is as wide as the query's picture; a module that
    // says its rows are of another width is refused.
    if (bitmap->width != (int32_t)target->width) return kWidthChanged;
    // The module sizes its rows by the header it read itself; a file
    // rewritten in place since the query may have given it a narrower one.
    // No copy reads past the block that the kernel gave the module.
    if (hostKernelBlockBytesFrom(row) < 3 * (int64_t)target->width) return kRowShort;
    const int32_t orientation = bitmap->orientation;
    const bool bottomUp = orientation == ORIENT_BOTTOM_LEFT || orientation == ORIENT_BOTTOM_RIGHT;
    const bool mirrored = orientation == ORIENT_TOP_RIGHT || orientation == ORIENT_BOTTOM_RIGHT;
    const size_t y = bottomUp ? target->height - 1 - (size_t)rowIndex : (size_t)rowIndex;
    const uint8_t *upright = row;
    if (mirrored) {
        uint8_t *out = target->mirror.data();
        const uint8_t *in = row + 3 * (size_t)target->width;
        for (uint32_t k = 0; k < target->width; ++k, out += 3) {
            in -= 3;
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
        upright = target->mirror.data();
    }
    if (!target->sink->putRow(y, upright)) return kSinkStopped;
    ++target->rowsPlaced;
    return RC_SUCCESS;
}

// The sink of a load into memory.
class ImageSink : public RowSink {
public:
    explicit ImageSink(Image &image) : image_(image) {}
    bool putRow(size_t y, const uint8_t *rgb) noexcept override
    {
        std::memcpy(image_.row(y), rgb, image_.rowBytes());
        return true;
    }
    Failure failure() const override { return Failure{"", "", RC_SUCCESS}; }

private:
    Image &image_;
};

// The save's callback state: the image and the host's row buffer.
struct SaveSource {
    const Image *image;
    std::vector<uint8_t> buffer;
    const RowsReady *ready; // or null: every row is there
};

int32_t HOST_CALL beginSave(HostBitmap *, uintptr_t *fetchContext, uintptr_t sourceValue, uintptr_t *,
                            uint8_t **fetchBuffer, int32_t, uintptr_t, uintptr_t, uintptr_t *) noexcept
{
    SaveSource *source = reinterpret_cast<SaveSource *>(sourceValue);
    *fetchContext = sourceValue;
    *fetchBuffer = source->buffer.data();
    return RC_SUCCESS;
}

// The row buffer belongs to the SaveSource; nothing to release here.
int32_t HOST_CALL endSave(HostBitmap *, uintptr_t *, uintptr_t *, uint8_t **, uintptr_t *) noexcept
{
    return RC_SUCCESS;
}

// Copies width red-green-blue triples as blue-green-red ones. On
// little-endian machines four pixels (three 32-bit words) go at a time.
void swapRedBlue(uint8_t *out, const uint8_t *in, uint32_t width)
{
    uint32_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; k + 4 <= width; k += 4, in += 12, out += 12) {
            uint32_t w0, w1, w2;
            std::memcpy(&w0, in, 4);     // r0 g0 b0 r1
            std::memcpy(&w1, in + 4, 4); // g1 b1 r2 g2
            std::memcpy(&w2, in + 8, 4); // b2 r3 g3 b3
            const uint32_t o0 = ((w0 >> 16) & 0xFFu) | (w0 & 0xFF00u) | ((w0 & 0xFFu) << 16) | ((w1 & 0xFF00u) << 16);
            const uint32_t o1 = (w1 & 0xFFu) | ((w0 >> 24) << 8) | ((w2 & 0xFFu) << 16) | (w1 & 0xFF000000u);
            const uint32_t o2 = ((w1 >> 16) & 0xFFu) | ((w2 >> 24) << 8) | (w2 & 0xFF0000u) | ((w2 & 0xFF00u) << 16);
            std::memcpy(out, &o0, 4);     // b0 g0 r0 b1
            std::memcpy(out + 4, &o1, 4); // g1 r1 b2 g2
            std::memcpy(out + 8, &o2, 4); // r2 b3 g3 r3
        }
    }
    for (; k < width; ++k, in += 3, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
}

// Hands the module image row rowIndex as blue, green, red triples.
int32_t HOST_CALL fetchRow(HostBitmap *, uintptr_t fetchContext, uint8_t *fetchBuffer, int32_t rowIndex,
                           int32_t, int32_t, int32_t, int32_t, int32_t) noexcept
{
    const SaveSource *source = reinterpret_cast<const SaveSource *>(fetchContext);
    const Image &image = *source->image;
    if (rowIndex < 0 || (uint32_t)rowIndex >= image.height) return RC_FILE_FORMAT;
    // The module has written the rows before this one.
    if (!rowCheckpoint((size_t)rowIndex)) return RC_FILE_WRITE;
    if (source->ready && !(*source->ready)((size_t)rowIndex + 1)) return RC_FILE_READ;
    swapRedBlue(fetchBuffer, image.row((size_t)rowIndex), image.width);
    return RC_SUCCESS;
}

template <typename Proc> Proc entryPoint(const LoadedModule &module, const char *name, const std::string &path)
{
    void *address = moduleSymbol(module, name);
    if (!address)
        throw Failure{path, std::string("not a Cineon filter module: it has no entry point ") + name,
                      RC_FILE_FORMAT};
    return reinterpret_cast<Proc>(address);
}

uint32_t bigEndian32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The first bytes of the header, as many as the file holds of them: the
// file block, the image block and the data format block.
constexpr size_t kHeadBytes = 712;
size_t readHead(PinnedInput &input, uint8_t (&head)[kHeadBytes])
{
    std::memset(head, 0, sizeof head);
    return std::fread(head, 1, sizeof head, input.stream());
}

} // namespace

uint64_t moduleLoadBytes(const CinInfo &facts)
{
    const uint64_t width = facts.width, pixels = width * facts.height;
    switch (facts.interleave) {
    case 0: return 7 * width;                // a raw row and a converted one
    case 1: return 10 * width;               // and the three channel segments
    case 2: return 10 * pixels + 3 * width;  // raw, converted, three planes, a row
    default: return 0;                       // refused before anything is allocated
    }
}

const char *orientationName(int32_t code)
{
    switch (code) {
    case ORIENT_TOP_LEFT: return "ORIENT_TOP_LEFT";
    case ORIENT_TOP_RIGHT: return "ORIENT_TOP_RIGHT";
    case ORIENT_BOTTOM_RIGHT: return "ORIENT_BOTTOM_RIGHT";
    case ORIENT_BOTTOM_LEFT: return "ORIENT_BOTTOM_LEFT";
    default: return "unknown";
    }
}

Filter::Filter(const std::string &modulePath) : modulePath_(modulePath)
{
    std::string error;
    if (!openModule(modulePath, module_, error))
        throw Failure{modulePath, "cannot load the filter module: " + error, RC_FILE_OPEN};
    try {
        info_ = entryPoint<FltInfoProc>(module_, "fltInfo", modulePath);
        load_ = entryPoint<FltLoadProc>(module_, "fltLoad", modulePath);
        save_ = entryPoint<FltSaveProc>(module_, "fltSave", modulePath);
    } catch (...) {
        closeModule(module_);
        throw;
    }
}

Filter::~Filter()
{
    closeModule(module_);
}

CinInfo Filter::info(const std::string &path)
{
    PinnedInput input(path);
    return info(input);
}

CinInfo Filter::info(PinnedInput &input)
{
    const std::string &path = input.path();
    errno = 0;
    const int32_t handle =
        hostFileOpen(input.nameForReader().c_str(), HOST_OPEN_READ | HOST_OPEN_BINARY, HOST_PERMIT_READ);
    if (handle == -1) throw Failure{path, "cannot open: " + openErrorWords(errno), RC_FILE_OPEN};

    HostFileInfo fileInfo{};
    const uint32_t auxRecord[3] = {0, 0, 0};
    FltInfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &fileInfo;
    request.auxRecord = auxRecord;
    const int32_t result = info_(&request);
    hostFileClose(handle);
    if (result != RC_SUCCESS) throw explain(input, result);

    CinInfo out;
    out.width = fileInfo.width;
    out.height = fileInfo.height;
    out.bitsPerPixel = fileInfo.bitsPerPixel;
    out.orientation = fileInfo.orientation;
    out.imageSize = fileInfo.imageSize;
    return out;
}

CinInfo Filter::loadable(PinnedInput &input)
{
    const std::string &path = input.path();
    CinInfo facts = info(input);
    // A header may declare no rows or no columns; such a file has no picture
    // that an image file could hold.
    if (facts.width == 0 || facts.height == 0)
        throw Failure{path, "image has no pixels (" + std::to_string(facts.width) + " x " +
                                std::to_string(facts.height) + ")",
                      RC_FILE_FORMAT};
    uint8_t head[kHeadBytes];
    if (readHead(input, head) < kHeadBytes) throw Failure{path, "file is cut short", RC_FILE_READ};
    facts.dataOffset = bigEndian32(head + 4);
    facts.interleave = head[680];
    return facts;
}

void Filter::checkPixelData(PinnedInput &input, const CinInfo &facts)
{
    const std::string &path = input.path();
    // Every interleave stores one 32-bit word a pixel, from the data offset.
    // What the file does not hold is refused before the module asks for the
    // memory to read it.
    const uint64_t pixels = (uint64_t)facts.width * facts.height;
    if (pixels > (UINT64_MAX - facts.dataOffset) / 4) throw Failure{path, "file is cut short", RC_FILE_READ};
    const uint64_t declared = 4 * pixels;
    const uint64_t end = facts.dataOffset + declared;
    if (input.size() < end) throw Failure{path, "file is cut short", RC_FILE_READ};
    if (declared > kSparseCheckBytes) {
        const uint64_t data = input.dataBytes(facts.dataOffset, end);
        if (data < declared / 2)
            throw Failure{path, "the pixel data is not in the file: " + std::to_string(declared - data) + " of its " +
                                    std::to_string(declared) + " bytes are holes of a sparse file",
                          RC_FILE_READ};
    }
}

void Filter::load(PinnedInput &input, const CinInfo &facts, RowSink &sink)
{
    const std::string &path = input.path();
    LoadTarget target{facts.width, facts.height, &sink, {}, 0};
    try {
        target.mirror.resize(3 * (size_t)facts.width);
    } catch (const std::bad_alloc &) {
        throw Failure{path, "not enough memory for a row of " + std::to_string(facts.width) + " pixels", RC_NO_MEMORY};
    }
    HostBitmap bitmap{};
    bitmap.width = (int32_t)facts.width;
    bitmap.height = (int32_t)facts.height;
    bitmap.bitsPerPixel = 24;
    FltLoadRequest request{};
    // The file that the query read, whatever its name leads to by now.
    request.fileName = input.nameForReader().c_str();
    request.bitmap = &bitmap;
    request.rowDeliver = deliverRow;
    request.deliverUserData = reinterpret_cast<uintptr_t>(&target);
    const int32_t result = load_(&request);
    if (result == kSinkStopped) throw sink.failure();
    // A file rewritten since the query explains any failure of its load.
    if (result != RC_SUCCESS) input.checkUnchanged();
    if (result == kRowShort)
        throw Failure{path, "the file changed while it was read: the filter's rows are narrower than its query gave",
                      RC_FILE_READ};
    if (result == kWidthChanged)
        throw Failure{path, "the filter delivered rows of another width than its query gave", RC_FILE_FORMAT};
    if (result != RC_SUCCESS) throw explain(input, result);
    if (target.rowsPlaced != facts.height)
        throw Failure{path, "the filter delivered fewer rows than the image has", RC_FILE_READ};
}

Image Filter::loadImage(PinnedInput &input, const CinInfo &facts)
{
    Image image;
    image.width = facts.width;
    image.height = facts.height;
    try {
        image.rgb.allocate(3 * (size_t)facts.width * facts.height);
    } catch (const std::bad_alloc &) {
        throw Failure{input.path(), "not enough memory for a " + std::to_string(facts.width) + " x " +
                                        std::to_string(facts.height) + " image",
                      RC_NO_MEMORY};
    }
    ImageSink sink(image);
    load(input, facts, sink);
    return image;
}

void Filter::save(const std::string &fileName, const std::string &shownName, const Image &image, const RowsReady *ready)
{
    if (image.width > (uint32_t)INT32_MAX || image.height > (uint32_t)INT32_MAX)
        throw Failure{shownName, "image too large to save", RC_NO_MEMORY};
    SaveSource source{&image, std::vector<uint8_t>(image.rowBytes() + 1), ready};
    HostBitmap bitmap{};
    bitmap.width = (int32_t)image.width;
    bitmap.height = (int32_t)image.height;
    bitmap.bitsPerPixel = 24;
    bitmap.orientation = ORIENT_TOP_LEFT;
    FltSaveRequest request{};
    request.fileName = fileName.c_str();
    request.bitmap = &bitmap;
    request.beginValueA = reinterpret_cast<uintptr_t>(&source);
    request.saveBegin = beginSave;
    request.saveEnd = endSave;
    request.rowFetch = fetchRow;
    const int32_t result = save_(&request);
    if (result == RC_SUCCESS) return;
    switch (result) {
    case RC_FILE_CREATE: throw Failure{shownName, "cannot create the file", result};
    case RC_FILE_WRITE: throw Failure{shownName, "cannot write the file (is the disk full?)", result};
    case RC_FILE_READ: throw Failure{shownName, "the picture being saved could not be read", result};
    case RC_NO_MEMORY: throw Failure{shownName, "image too large to save", result};
    default: throw Failure{shownName, "the filter could not save the image", result};
    }
}

// Words for a failed query or load. The module says only its result code;
// for RC_FILE_FORMAT the header tells which of its causes it was.
Failure Filter::explain(PinnedInput &input, int32_t code) const
{
    const std::string &path = input.path();
    uint8_t header[kHeadBytes];
    const uint8_t magic[4] = {0x80, 0x2A, 0x5F, 0xD7};
    switch (code) {
    case RC_FILE_READ: {
        // The module reads the whole header before it looks at it: a file
        // smaller than a header is cut short only when it begins as a
        // Cineon file does.
        const size_t got = readHead(input, header);
        if (got < 4 || std::memcmp(header, magic, 4) != 0) return Failure{path, "not a Cineon file", RC_FILE_FORMAT};
        return Failure{path, "file is cut short", code};
    }
    case RC_FILE_VERSION: return Failure{path, "unsupported Cineon header version (only V4.5 is read)", code};
    case RC_BITS_PER_PIXEL: return Failure{path, "channel 1 is not 10 bits per sample", code};
    case RC_FILE_OPEN: return Failure{path, "cannot open", code};
    case RC_NO_MEMORY: return Failure{path, "not enough memory to load the image", code};
    case RC_FILE_FORMAT: break;
    default: return Failure{path, "the filter could not load the image", code};
    }
    const size_t got = readHead(input, header);
    if (got < 4 || std::memcmp(header, magic, 4) != 0) return Failure{path, "not a Cineon file", code};
    if (got >= 208) {
        const uint64_t width = bigEndian32(header + 200), height = bigEndian32(header + 204);
        if (4 * width > (uint64_t)INT32_MAX || 4 * width * height > (uint64_t)INT32_MAX)
            return Failure{path, "image too large: " + std::to_string(width) + " x " + std::to_string(height) +
                                     " pixels (at most 2147483647 bytes of pixel data are read)",
                           code};
    }
    if (got >= 681 && header[680] > 2)
        return Failure{path, "unsupported interleave code " + std::to_string(header[680]) +
                                 " (0 pixel, 1 line and 2 channel interleave are read)",
                       code};
    return Failure{path, "not a readable Cineon file", code};
}

} // namespace cinhost
