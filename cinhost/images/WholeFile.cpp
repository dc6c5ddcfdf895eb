// Whole files: a PPM's header read and checked against the file's size, a
// PNG's signature at its start and its end chunk at its end.
#include "cinhost/images/WholeFile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cinhost/files/InputFile.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/messages/Failure.h"

namespace cinhost {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The IEND chunk: no data, its type, its CRC.
constexpr unsigned char kPngEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// Opens the file and hands it with its size to judge.
template <typename Judge> Wholeness judgeFile(const std::string &path, Judge judge)
{
    try {
        PinnedInput input(path);
        return judge(input.stream(), input.size());
    } catch (const Failure &) {
        return Wholeness::Unreadable;
    }
}

} // namespace

const char *wholenessWords(Wholeness wholeness)
{
    switch (wholeness) {
    case Wholeness::Whole: return "whole";
    case Wholeness::Empty: return "empty";
    case Wholeness::CutShort: return "cut short";
    case Wholeness::Foreign: return "not of its format";
    case Wholeness::Unreadable: return "unreadable";
    }
    return "";
}

Wholeness pngWholeness(const std::string &path)
{
    return judgeFile(path, [](std::FILE *file, uint64_t size) {
        unsigned char start[sizeof kPngSignature], end[sizeof kPngEnd];
        if (std::fread(start, 1, sizeof start, file) != sizeof start ||
            std::memcmp(start, kPngSignature, sizeof start) != 0)
            return Wholeness::Foreign;
        // Seeking from the end keeps the offset small, whatever the size.
        if (size < sizeof start + sizeof end || std::fseek(file, -(long)sizeof end, SEEK_END) != 0 ||
            std::fread(end, 1, sizeof end, file) != sizeof end || std::memcmp(end, kPngEnd, sizeof end) != 0)
            return Wholeness::CutShort;
        return Wholeness::Whole;
    });
}

Wholeness ppmWholeness(const std::string &path)
{
    return judgeFile(path, [](std::FILE *file, uint64_t size) {
        const PpmHeader header = readPpmHeader(file);
        if (header.state == PpmHeader::NotPpm) return Wholeness::Foreign;
        // A header that stops before its numbers do is cut short.
        if (header.state == PpmHeader::Bad) return std::feof(file) ? Wholeness::CutShort : Wholeness::Foreign;
        const long start = std::ftell(file);
        if (start < 0) return Wholeness::Unreadable;
        return size - (uint64_t)start >= header.sampleBytes() ? Wholeness::Whole : Wholeness::CutShort;
    });
}

} // namespace cinhost
