// Writes the fuzz targets' seed inputs, or the hand-made hostile inputs of
// the regression suite, as files:
//   cin_fuzz_corpus seeds DIR        DIR/info, DIR/load and DIR/save
//   cin_fuzz_corpus regression DIR   DIR/<target>-<name>.bin
// Seeds are valid files of every interleave and orientation, built by the
// test builder, with the control bytes each target reads first.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/CinBuilder.h"
#include "fuzz/FuzzChecks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// File names through snprintf: GCC 12 warns falsely (-Wrestrict) on some
// chains of std::string additions.
template <typename... Args> std::string named(const char *format, Args... args)
{
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

void write(const std::filesystem::path &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes withControl(Bytes control, const Bytes &rest)
{
    control.insert(control.end(), rest.begin(), rest.end());
    return control;
}

Bytes plainLoad(const Bytes &file) { return withControl(Bytes(cinfuzz::kLoadControlBytes, 0), file); }

Bytes cinFile(uint32_t width, uint32_t height, uint8_t interleave, uint8_t orientation, uint32_t seed)
{
    cinbuild::Header h;
    h.interleave = interleave;
    h.orientation = orientation;
    return cinbuild::file(cinbuild::pattern(width, height, seed), h);
}

// A header alone, with the given size fields.
Bytes headerOnly(uint32_t width, uint32_t height, uint8_t interleave = 0, uint32_t dataOffset = 2048)
{
    cinbuild::Header h;
    h.width = width;
    h.height = height;
    h.interleave = interleave;
    Bytes out = cinbuild::header(h); // 2048 bytes, whatever the offset field says
    cinbuild::putU32(out, 4, dataOffset);
    return out;
}

void seeds(const std::filesystem::path &dir)
{
    for (const char *target : {"info", "load", "save"}) std::filesystem::create_directories(dir / target);
    uint32_t seed = 1;
    for (uint8_t interleave = 0; interleave < 3; ++interleave)
        for (uint8_t orientation : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
            const Bytes file = cinFile(3, 2, interleave, orientation, seed++);
            const std::string name = named("i%d-o%d", interleave, orientation);
            write(dir / "info" / (name + ".cin"), file);
            write(dir / "load" / (name + ".bin"), plainLoad(file));
        }
    // Interleave codes the reader refuses, once it has stated the orientation.
    for (uint8_t interleave : {3, 255}) {
        const Bytes file = cinFile(3, 2, interleave, 1, seed++);
        write(dir / "info" / named("i%d-o1.cin", interleave), file);
        write(dir / "load" / named("i%d-o1.bin", interleave), plainLoad(file));
    }
    for (uint8_t interleave = 0; interleave < 3; ++interleave) {
        const Bytes file = cinFile(5, 4, interleave, 0, seed++);
        const std::string name = named("i%d-5x4", interleave);
        write(dir / "info" / (name + ".cin"), file);
        write(dir / "load" / (name + ".bin"), plainLoad(file));
        // Shorter and taller host bitmaps, a refused third row, a failing read.
        write(dir / "load" / (name + "-short-bitmap.bin"), withControl({1, 0, 0, 0, 0, 0, 0, 0}, file));
        write(dir / "load" / (name + "-tall-bitmap.bin"), withControl({2, 0, 0, 0, 0, 0, 0, 0}, file));
        write(dir / "load" / (name + "-refuse-row-2.bin"), withControl({0, 0, 0, 0, 3, 1, 0, 0}, file));
        write(dir / "load" / (name + "-fail-read-5.bin"), withControl({0, 2, 5, 0, 0, 0, 0, 0}, file));
        write(dir / "load" / (name + "-fail-alloc-3.bin"), withControl({0, 1, 3, 0, 0, 0, 0, 0}, file));
    }
    // Save: width, height, orientation and the rest of the control bytes zero,
    // then row bytes.
    Bytes rowBytes(3 * 7 * 5);
    for (size_t i = 0; i < rowBytes.size(); ++i) rowBytes[i] = (uint8_t)(i * 37 + 11);
    const uint8_t orientations[] = {0, 4, 5, 6, 7}; // 1, 2, 3, 4, 0: see saveControl
    for (uint8_t w : {0, 1, 3, 7})
        for (uint8_t h : {0, 1, 2, 5})
            for (uint8_t o : orientations) {
                Bytes control(cinfuzz::kSaveControlBytes, 0);
                control[0] = w;
                control[1] = h;
                control[2] = o;
                write(dir / "save" / named("w%d-h%d-o%d.bin", w, h, o), withControl(control, rowBytes));
            }
}

void regression(const std::filesystem::path &dir)
{
    std::filesystem::create_directories(dir);
    // 4 x width x height far past 2^31, and sizes whose 32-bit products wrap
    // to small values.
    write(dir / "load-huge-width-height.bin", plainLoad(headerOnly(0x10000, 0x10000)));
    write(dir / "load-wrapping-row.bin", plainLoad(headerOnly(0x40000001, 4)));
    write(dir / "load-wrapping-area.bin", plainLoad(headerOnly(0x10001, 0x10000, 2)));
    // Rows whose 24 x width + 31 bits pass 2^32, while the image fits.
    write(dir / "info-wide-row-size.bin", headerOnly(178956970, 1));
    write(dir / "info-wide-rows-size.bin", headerOnly(200000000, 2));
    // Just fits, but is more than the fuzz host will grant.
    write(dir / "load-channel-2gib.bin", plainLoad(headerOnly(0x4000, 0x7FFF, 2)));
    // Width 0: every row is empty; the host stops the load after its row limit.
    write(dir / "load-zero-width-tall.bin", plainLoad(headerOnly(0, 0x7FFFFFFF, 1)));
    write(dir / "load-zero-width-height-2g.bin", plainLoad(headerOnly(0, 0x80000000u, 2)));
    // Pixel data offset past the end of the file, and near 2^32.
    write(dir / "load-offset-past-end.bin", plainLoad(headerOnly(2, 2, 0, 4096)));
    write(dir / "load-offset-4g.bin", plainLoad(headerOnly(2, 2, 1, 0xFFFFFFF0u)));
    // Cut inside the file information, image information and data format blocks.
    const Bytes file = cinFile(3, 2, 0, 0, 7);
    for (size_t cut : {191, 679, 711})
        write(dir / named("load-truncated-%zu.bin", cut),
              plainLoad(Bytes(file.begin(), file.begin() + (std::ptrdiff_t)cut)));
    // A host bitmap height at the ends of its range.
    write(dir / "load-bitmap-height-min.bin", withControl({253, 0, 0, 0, 0, 0, 0, 0}, file));
    write(dir / "load-bitmap-height-max.bin", withControl({254, 0, 0, 0, 0, 0, 0, 0}, file));
    // Save: negative, unfittable and unaffordable widths; a huge height.
    write(dir / "save-negative-width.bin", {0xF8, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    write(dir / "save-width-2-29.bin", {0xFA, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    write(dir / "save-width-2-29-less-1.bin", {0xFB, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    write(dir / "save-height-max.bin", {3, 0xFA, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (std::string(argv[1]) != "seeds" && std::string(argv[1]) != "regression")) {
        std::fprintf(stderr, "usage: %s seeds|regression DIR\n", argv[0]);
        return 2;
    }
    try {
        if (std::string(argv[1]) == "seeds") seeds(argv[2]);
        else regression(argv[2]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
