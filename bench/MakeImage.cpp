// Writes a Cineon test image of the given size and interleave, made by the
// tests' own file builder: makeimage OUT.cin WIDTH HEIGHT [INTERLEAVE]
// [--grain]. Its samples are random codes (the default: nothing repeats) or,
// with --grain, a smooth picture under film grain (bench/GrainyFrame.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/GrainyFrame.h"
#include "tests/support/CinBuilder.h"

int main(int argc, char **argv)
{
    bool grain = false;
    if (argc > 1 && std::strcmp(argv[argc - 1], "--grain") == 0) {
        grain = true;
        --argc;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT.cin WIDTH HEIGHT [INTERLEAVE] [--grain]\n", argv[0]);
        return 2;
    }
    const uint32_t width = (uint32_t)std::strtoul(argv[2], nullptr, 10);
    const uint32_t height = (uint32_t)std::strtoul(argv[3], nullptr, 10);
    cinbuild::Header h;
    h.interleave = argc > 4 ? (uint8_t)std::atoi(argv[4]) : 0;
    const auto image = grain ? cinbench::grainyFrame(width, height) : cinbuild::pattern(width, height);
    const auto bytes = cinbuild::file(image, h);
    FILE *out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
