// Reading PNG on Windows through the Windows Imaging Component, the
// system's own codecs (writing is PngWrite.cpp's, as on Linux). The file's
// chunks are walked here before the decoder sees them, with the rules of the
// Linux reader: the header's size is checked before anything is decoded or
// allocated, a file that ends early is told from a damaged one, each chunk
// that shapes the pixels has its CRC checked (the system's decoder may let a
// bad one pass), and every other chunk is left out. 16-bit samples are
// scaled to 8 bits here, rounded as libpng rounds them on Linux; the other
// kinds go through the system's converter, which expands palettes and grey
// exactly. A palette index past the palette is refused, as on Linux.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include "cinhost/messages/Failure.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/files/InputFile.h"
#include "cinhost/images/ImageSize.h"
#include "host/HostRecords.h"

// The system's CRC-32 (the one PNG uses), exported by ntdll; no header declares it.
extern "C" DWORD WINAPI RtlComputeCrc32(DWORD initial, const BYTE *data, INT length);

namespace cinhost {
namespace {

using Microsoft::WRL::ComPtr;

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t kLargestChunk = 0x7FFFFFFF;

std::string hresultText(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", (unsigned long)result);
    return text;
}

// COM's and the codecs' functions, looked up when a PNG is first read: a
// process that reads none (a worker that writes PNG or PPM, info) starts
// without loading COM and the codecs, which each process's start paid for.
struct SystemCodecs {
    decltype(&CoInitializeEx) initialize = nullptr;
    decltype(&CoCreateInstance) createInstance = nullptr;
    decltype(&CoUninitialize) uninitialize = nullptr;
    decltype(&WICConvertBitmapSource) convertBitmapSource = nullptr;
    bool found() const { return initialize && createInstance && uninitialize && convertBitmapSource; }
};

template <typename Function>
void lookUp(HMODULE module, const char *name, Function &function)
{
    // Through the one function type that converts to and from every other.
    if (module) function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const SystemCodecs &systemCodecs()
{
    static const SystemCodecs codecs = [] {
        SystemCodecs found;
        const HMODULE com = LoadLibraryW(L"ole32.dll"), imaging = LoadLibraryW(L"windowscodecs.dll");
        lookUp(com, "CoInitializeEx", found.initialize);
        lookUp(com, "CoCreateInstance", found.createInstance);
        lookUp(com, "CoUninitialize", found.uninitialize);
        lookUp(imaging, "WICConvertBitmapSource", found.convertBitmapSource);
        return found;
    }();
    return codecs;
}

// COM and the imaging factory, for one reading. Declared before the codec
// objects, so that it is destroyed after them.
class Imaging {
public:
    explicit Imaging(const std::string &path) : codecs_(systemCodecs())
    {
        if (!codecs_.found())
            throw Failure{path, "cannot start the Windows Imaging Component (ole32.dll or windowscodecs.dll is missing)",
                          RC_FILE_FORMAT};
        // S_FALSE: COM was already started on this thread; RPC_E_CHANGED_MODE:
        // started in another mode, which serves as well.
        uninitialize_ = SUCCEEDED(codecs_.initialize(nullptr, COINIT_MULTITHREADED));
        const HRESULT made = codecs_.createInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_PPV_ARGS(&factory_));
        if (FAILED(made)) {
            if (uninitialize_) codecs_.uninitialize();
            throw Failure{path, "cannot start the Windows Imaging Component (" + hresultText(made) + ")",
                          RC_FILE_FORMAT};
        }
    }
    ~Imaging()
    {
        factory_.Reset();
        if (uninitialize_) codecs_.uninitialize();
    }
    Imaging(const Imaging &) = delete;
    Imaging &operator=(const Imaging &) = delete;
    IWICImagingFactory *factory() const { return factory_.Get(); }

private:
    const SystemCodecs &codecs_;
    ComPtr<IWICImagingFactory> factory_;
    bool uninitialize_ = false;
};

uint32_t bigEndian32(const unsigned char *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

struct PngHeader {
    uint32_t width = 0, height = 0;
    unsigned depth = 0, colorType = 0;
    unsigned paletteEntries = 0;  // of the PLTE chunk
};

// The header's values as PNG allows them.
bool validHeader(const unsigned char *data, PngHeader &header)
{
    header.width = bigEndian32(data);
    header.height = bigEndian32(data + 4);
    header.depth = data[8];
    header.colorType = data[9];
    const unsigned compression = data[10], filter = data[11], interlace = data[12];
    bool depthFits = false;
    switch (header.colorType) {
    case 0: depthFits = header.depth == 1 || header.depth == 2 || header.depth == 4 || header.depth == 8 ||
                        header.depth == 16; break;
    case 3: depthFits = header.depth == 1 || header.depth == 2 || header.depth == 4 || header.depth == 8; break;
    case 2:
    case 4:
    case 6: depthFits = header.depth == 8 || header.depth == 16; break;
    default: break;
    }
    return header.width >= 1 && header.width <= kLargestChunk && header.height >= 1 &&
           header.height <= kLargestChunk && depthFits && compression == 0 && filter == 0 && interlace <= 1;
}

bool isShapingChunk(const unsigned char *type)
{
    for (const char *kept : {"IHDR", "PLTE", "IDAT", "IEND"})
        if (std::memcmp(type, kept, 4) == 0) return true;
    return false;
}

// The file as the decoder is to see it: the signature and the chunks that
// shape the pixels (IHDR, PLTE, IDAT, IEND), each checked; every other
// chunk is skipped unread. tRNS goes too: the alpha it would give is
// dropped in any case. Throws the reader's failures.
std::vector<unsigned char> shapingChunks(std::FILE *file, const std::string &path, PngHeader &header)
{
    const Failure cutShort{path, "file is cut short", RC_FILE_READ};
    auto bad = [&](const std::string &words) { return Failure{path, "bad PNG file: " + words, RC_FILE_FORMAT}; };
    struct _stati64 facts {};
    if (_fstati64(_fileno(file), &facts) != 0) throw Failure{path, "cannot read the file", RC_FILE_READ};
    const uint64_t fileSize = (uint64_t)facts.st_size;

    std::vector<unsigned char> kept(kSignature, kSignature + sizeof kSignature);
    unsigned char signature[8];
    if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
        std::memcmp(signature, kSignature, sizeof kSignature) != 0)
        throw Failure{path, "not a PNG file", RC_FILE_FORMAT};
    uint64_t at = sizeof kSignature;
    for (bool first = true;; first = false) {
        unsigned char head[8];
        if (std::fread(head, 1, sizeof head, file) != sizeof head) throw cutShort;
        at += sizeof head;
        const uint32_t length = bigEndian32(head);
        const unsigned char *type = head + 4;
        const std::string typeName(type, type + 4);
        for (unsigned char c : typeName)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) throw bad("invalid chunk type");
        if (length > kLargestChunk) throw bad(typeName + ": chunk length out of range");
        if (first && (typeName != "IHDR" || length != 13)) throw bad("missing IHDR");
        // Data and CRC must be in the file before anything is set aside for them.
        if (fileSize - at < (uint64_t)length + 4) throw cutShort;
        if (!isShapingChunk(type)) {
            if (type[0] >= 'A' && type[0] <= 'Z') throw bad(typeName + ": unknown critical chunk");
            if (_fseeki64(file, (int64_t)length + 4, SEEK_CUR) != 0) throw cutShort;
            at += (uint64_t)length + 4;
            continue;
        }
        const size_t start = kept.size();
        kept.resize(start + sizeof head + length + 4);
        std::memcpy(&kept[start], head, sizeof head);
        if (std::fread(&kept[start + sizeof head], 1, (size_t)length + 4, file) != (size_t)length + 4) throw cutShort;
        at += (uint64_t)length + 4;
        const DWORD crc = RtlComputeCrc32(0, &kept[start + 4], (INT)(length + 4));
        if (crc != bigEndian32(&kept[start + sizeof head + length])) throw bad(typeName + ": CRC error");
        if (typeName == "IHDR") {
            if (!validHeader(&kept[start + sizeof head], header)) throw bad("invalid IHDR data");
            if (!inputSizeFits(header.width, header.height)) throw inputTooLarge(path, header.width, header.height);
        }
        if (typeName == "PLTE") header.paletteEntries = length / 3;
        if (typeName == "IEND") return kept;
    }
}

// libpng's scaling of a 16-bit sample to 8 bits: V / 257, rounded.
uint8_t scaled16(uint16_t value)
{
    return (uint8_t)((2u * value + 257u) / 514u);
}

// Whether every index of a palette frame, as the decoder gives them (1, 2,
// 4 or 8 bits each, packed from the high bits), lies within the palette.
HRESULT checkPaletteIndices(IWICBitmapSource *frame, const PngHeader &header, bool &fit)
{
    fit = true;
    const unsigned depth = header.depth;
    std::vector<BYTE> row(((size_t)header.width * depth + 7) / 8);
    for (size_t y = 0; y < header.height && fit; ++y) {
        const WICRect rect{0, (INT)y, (INT)header.width, 1};
        const HRESULT copied = frame->CopyPixels(&rect, (UINT)row.size(), (UINT)row.size(), row.data());
        if (FAILED(copied)) return copied;
        for (size_t x = 0; x < header.width && fit; ++x) {
            const size_t bit = x * depth;
            const unsigned index = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
            fit = index < header.paletteEntries;
        }
    }
    return S_OK;
}

// Fills the image from the decoded frame, one row at a time.
HRESULT copyRows(IWICBitmapSource *frame, const WICPixelFormatGUID &format, Image &image)
{
    const UINT width = image.width;
    const WICRect all{0, 0, (INT)width, 1};
    // 16-bit kinds come as they are stored, in the system's byte order.
    unsigned samples = 0;
    if (IsEqualGUID(format, GUID_WICPixelFormat16bppGray)) samples = 1;
    if (IsEqualGUID(format, GUID_WICPixelFormat48bppRGB)) samples = 3;
    if (IsEqualGUID(format, GUID_WICPixelFormat64bppRGBA)) samples = 4;
    if (samples != 0) {
        std::vector<uint16_t> row((size_t)samples * width);
        const UINT stride = (UINT)(row.size() * sizeof row[0]);
        for (size_t y = 0; y < image.height; ++y) {
            WICRect rect = all;
            rect.Y = (INT)y;
            const HRESULT copied = frame->CopyPixels(&rect, stride, stride, reinterpret_cast<BYTE *>(row.data()));
            if (FAILED(copied)) return copied;
            uint8_t *out = image.row(y);
            for (size_t x = 0; x < width; ++x, out += 3) {
                const uint16_t *pixel = &row[x * samples];
                out[0] = scaled16(pixel[0]);
                out[1] = scaled16(pixel[samples >= 3 ? 1 : 0]);
                out[2] = scaled16(pixel[samples >= 3 ? 2 : 0]);
            }
        }
        return S_OK;
    }
    // Every other kind through the system's converter to 8-bit blue, green,
    // red, alpha (straight, not premultiplied); the alpha is dropped.
    ComPtr<IWICBitmapSource> converted;
    const HRESULT made = systemCodecs().convertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame, &converted);
    if (FAILED(made)) return made;
    std::vector<BYTE> row(4 * (size_t)width);
    for (size_t y = 0; y < image.height; ++y) {
        WICRect rect = all;
        rect.Y = (INT)y;
        const HRESULT copied = converted->CopyPixels(&rect, (UINT)row.size(), (UINT)row.size(), row.data());
        if (FAILED(copied)) return copied;
        uint8_t *out = image.row(y);
        for (size_t x = 0; x < width; ++x, out += 3) {
            out[0] = row[4 * x + 2];
            out[1] = row[4 * x + 1];
            out[2] = row[4 * x];
        }
    }
    return S_OK;
}

Failure decoderFailure(const std::string &path, HRESULT result)
{
    if (result == E_OUTOFMEMORY) return Failure{path, "not enough memory to read the PNG file", RC_NO_MEMORY};
    return Failure{path, "bad PNG file: the system's PNG decoder refused it (" + hresultText(result) + ")",
                   RC_FILE_FORMAT};
}

} // namespace

Image readPng(PinnedInput &input, uint64_t memoryBudget)
{
    const std::string &path = input.path();
    PngHeader header;
    std::vector<unsigned char> chunks;
    try {
        chunks = shapingChunks(input.stream(), path, header);
    } catch (const std::bad_alloc &) {
        throw Failure{path, "not enough memory to read the PNG file", RC_NO_MEMORY};
    }
    if (!memoryFits(3 * (uint64_t)header.width * header.height, memoryBudget))
        throw memoryOverBudget(path, 3 * (uint64_t)header.width * header.height, memoryBudget);

    Imaging imaging(path);
    IWICImagingFactory *factory = imaging.factory();
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    HRESULT result = factory->CreateStream(&stream);
    if (SUCCEEDED(result)) result = stream->InitializeFromMemory(chunks.data(), (DWORD)chunks.size());
    if (SUCCEEDED(result)) result = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, &decoder);
    if (SUCCEEDED(result)) result = decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand);
    if (SUCCEEDED(result)) result = decoder->GetFrame(0, &frame);
    if (FAILED(result)) throw decoderFailure(path, result);
    UINT width = 0, height = 0;
    WICPixelFormatGUID format{};
    result = frame->GetSize(&width, &height);
    if (SUCCEEDED(result)) result = frame->GetPixelFormat(&format);
    if (FAILED(result)) throw decoderFailure(path, result);
    if (width != header.width || height != header.height)
        throw Failure{path, "bad PNG file: the decoder's picture is not the size of the header", RC_FILE_FORMAT};
    if (header.colorType == 3) {
        bool fit = true;
        result = checkPaletteIndices(frame.Get(), header, fit);
        if (FAILED(result)) throw decoderFailure(path, result);
        if (!fit)
            throw Failure{path, "bad PNG file: a palette index lies past the palette's " +
                                    std::to_string(header.paletteEntries) + " entries",
                          RC_FILE_FORMAT};
    }

    Image image;
    image.width = width;
    image.height = height;
    try {
        image.rgb.allocate(image.rowBytes() * height);
    } catch (const std::bad_alloc &) {
        throw Failure{path, "not enough memory for the image", RC_NO_MEMORY};
    }
    result = copyRows(frame.Get(), format, image);
    if (FAILED(result)) throw decoderFailure(path, result);
    return image;
}

// The system's codecs read the whole picture at once: it is used after.
void readPngWhileUsed(PinnedInput &input, uint64_t memoryBudget, const PictureUse &use)
{
    Image image = readPng(input, memoryBudget);
    use(image, [](size_t) { return true; });
}

} // namespace cinhost
