#!/bin/sh
# The Linux and the Windows builds of cinhost and the module agree byte for
# byte: the same picture, converted PPM -> Cineon -> PPM by each, gives the
# same Cineon file and the same PPM, and a Cineon file written by either
# build loads through the other to the same pixels; sequences on workers,
# PNG written by each (byte for byte against a Linux build without ISA-L,
# whose zlib codes as the Windows build's does), every PNG kind read by each,
# and what info and check print, byte for byte, agree too.
#   crossplatform_roundtrip.sh LINUX_CINHOST WINDOWS_CINHOST_EXE WINE_RUNNER WORK_FOLDER
#       [LINUX_CINHOST_WITHOUT_ISAL]
set -eu
linux=$1
windows=$2
wine_run=$3
work=$4
linux_zlib=${5:-}
sample=$(cd "$(dirname "$0")/../../samples" && pwd)/chart.cin
export LC_ALL=C

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# A picture of odd width (rows that are no whole number of words) whose
# samples take every byte value, with 0x0A, 0x0D and 0x1A among them.
width=67
height=45
{
    printf 'P6\n%d %d\n255\n' "$width" "$height"
    printf "$(awk -v w=$width -v h=$height 'BEGIN {
        for (y = 0; y < h; y++) for (x = 0; x < w; x++) for (c = 0; c < 3; c++)
            printf "\\%03o", (x * 7 + y * 13 + c * 101 + (x * y) % 17) % 256 }')"
} >picture.ppm

failures=0
check() { # what, file a, file b
    if cmp -s "$2" "$3"; then
        echo "same: $1"
    else
        echo "DIFFERENT: $1 ($2, $3)"
        failures=$((failures + 1))
    fi
}

# The codes as they are (--raw), so that every byte value reaches the module.
"$linux" convert --raw picture.ppm linux.cin
"$linux" convert --raw linux.cin linux.ppm
"$wine_run" "$windows" convert --raw picture.ppm windows.cin
"$wine_run" "$windows" convert --raw windows.cin windows.ppm
check "Cineon file written from the PPM" linux.cin windows.cin
check "PPM after the round trip" linux.ppm windows.ppm
check "PPM after the round trip, against the picture" picture.ppm linux.ppm

# Each build loads the other's file.
"$linux" convert --raw windows.cin linux-from-windows.ppm
"$wine_run" "$windows" convert --raw linux.cin windows-from-linux.ppm
check "Windows file loaded on Linux" linux.ppm linux-from-windows.ppm
check "Linux file loaded on Windows" linux.ppm windows-from-linux.ppm

# The sample chart decodes to the same picture on both, through the curve.
"$linux" convert "$sample" linux-chart.ppm
"$wine_run" "$windows" convert "$sample" windows-chart.ppm
check "sample chart loaded" linux-chart.ppm windows-chart.ppm

# The information query reads the same facts and prints them the same way,
# each line ending in a line feed alone (the file names differ).
"$linux" info linux.cin | grep -v '^file:' >linux.info
"$wine_run" "$windows" info linux.cin | grep -v '^file:' >windows.info
check "information query" linux.info windows.info
"$linux" info --json linux.cin >linux.info.json
"$wine_run" "$windows" info --json linux.cin >windows.info.json
check "information query, JSON" linux.info.json windows.info.json

# A sequence on four workers in each build: the same PPM files and, back
# from them, the same Cineon files, byte for byte; PNG files whose pixels
# (read back by the Linux build) are the same.
mkdir -p seq
for n in 1 2 3 4 5 6 7 8; do
    {
        printf 'P6\n%d %d\n255\n' 40 24
        printf "$(awk -v n=$n 'BEGIN { for (i = 0; i < 40 * 24 * 3; i++) printf "\\%03o", (i * (n + 3) + n * 37) % 256 }')"
    } >"seq/in.$n.ppm"
done
"$linux" convert --quiet seq/in.%d.ppm seq/frame.%d.cin
for build in linux windows; do
    if [ "$build" = linux ]; then run="$linux"; else run="$wine_run $windows"; fi
    $run convert --quiet -j 4 seq/frame.%d.cin "seq/$build-ppm/f.%d.ppm"
    $run convert --quiet -j 4 "seq/$build-ppm/f.%d.ppm" "seq/$build-cin/f.%d.cin"
    $run convert --quiet -j 4 seq/frame.%d.cin "seq/$build-png/f.%d.png"
    "$linux" convert --quiet "seq/$build-png/f.%d.png" "seq/$build-png-read/f.%d.cin"
done
for n in 1 2 3 4 5 6 7 8; do
    check "frame $n to PPM with -j 4" seq/linux-ppm/f.$n.ppm seq/windows-ppm/f.$n.ppm
    check "frame $n back to Cineon with -j 4" seq/linux-cin/f.$n.cin seq/windows-cin/f.$n.cin
    check "frame $n to PNG with -j 4, pixels" seq/linux-png-read/f.$n.cin seq/windows-png-read/f.$n.cin
done

# check reads a reel the same way on both and prints the same bytes, as text
# and as JSON Lines: a frame missing (6), one repeated (3 is 2) and a cut.
mkdir -p reel
for n in 1 2 4 5 7 8; do cp "seq/frame.$n.cin" "reel/r.$n.cin"; done
cp seq/frame.2.cin reel/r.3.cin
for build in linux windows; do
    if [ "$build" = linux ]; then run="$linux"; else run="$wine_run $windows"; fi
    $run check --quiet reel/r.%d.cin >"reel/$build.txt" || true
    $run check --quiet --json reel/r.%d.cin >"reel/$build.json" || true
done
check "check of a reel" reel/linux.txt reel/windows.txt
check "check of a reel, JSON Lines" reel/linux.json reel/windows.json

# A grainy shot with a cut, as film scans look, to PNG on four workers with
# each compression: fast and default are the same bytes from the Windows
# build and a Linux build without ISA-L (zlib codes both); small, which
# libdeflate helps on Linux, the same pixels.
mkdir -p grain
python3 - grain <<'PY'
import os, random, sys
random.seed(35)
width, height = 320, 180
for n in range(1, 7):
    shot = 0 if n <= 3 else 1
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            base = (60 + x * 120 // width + y * 40 // height, 90 + y * 100 // height, 140 - x * 60 // width)
            if shot: base = (200 - base[2], base[0] // 2 + 40, base[1])
            for c in range(3):
                rows.append(max(0, min(255, int(base[c] + random.gauss(0, 6 + 2 * c)))))
    with open(os.path.join(sys.argv[1], "in.%d.ppm" % n), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(rows))
PY
"$linux" convert --quiet --raw grain/in.%d.ppm grain/scan.%d.cin
for compression in fast default small; do
    builds="windows linux"
    [ -n "$linux_zlib" ] && builds="$builds linux-zlib"
    for build in $builds; do
        case $build in
        linux) run="$linux" ;;
        linux-zlib) run="$linux_zlib" ;;
        *) run="$wine_run $windows" ;;
        esac
        $run convert --quiet --raw -j 4 --png-compression "$compression" grain/scan.%d.cin "grain/$build-$compression/f.%d.png"
        "$linux" convert --quiet --raw "grain/$build-$compression/f.%d.png" "grain/$build-$compression-read/f.%d.cin"
    done
    for n in 1 2 3 4 5 6; do
        check "grainy frame $n to PNG ($compression), pixels" "grain/linux-$compression-read/f.$n.cin" \
            "grain/windows-$compression-read/f.$n.cin"
        if [ -n "$linux_zlib" ] && [ "$compression" != small ]; then
            check "grainy frame $n to PNG ($compression), bytes" "grain/linux-zlib-$compression/f.$n.png" \
                "grain/windows-$compression/f.$n.png"
        fi
    done
done
[ -n "$linux_zlib" ] || echo "(no Linux build without ISA-L given: PNG bytes not compared)"

# Every PNG kind the tests use, read by each build: the fuzz seeds (grey,
# grey and alpha, interlaced, palette, RGB, 16-bit RGBA) and, written here,
# the other colour types and depths, with and without tRNS, with 16-bit
# samples of every value.
mkdir -p kinds
cp "$(dirname "$0")/../../cinhost/fuzz/seeds/png/"*.png kinds/
rm -f kinds/text-chunk-2gib.png
python3 - kinds <<'PY'
import os, struct, sys, zlib

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

def png(name, width, height, colour, depth, rows, palette=None, trns=None):
    data = b"".join(b"\0" + row for row in rows)
    body = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    body += chunk(b"PLTE", bytes(palette)) if palette else b""
    body += chunk(b"tRNS", bytes(trns)) if trns else b""
    body += chunk(b"IDAT", zlib.compress(data)) + chunk(b"IEND", b"")
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + body)

def packed(values, depth):
    bits = "".join(format(v, "0%db" % depth) for v in values)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))

w, h = 256, 256
every16 = [[(y * w + x) for x in range(w)] for y in range(h)]
png("rgb16.png", w, h, 2, 16, [struct.pack(">%dH" % (3 * w), *[v for s in row for v in (s, 65535 - s, s ^ 0x5A5A)])
                               for row in every16])
png("grey16.png", w, h, 0, 16, [struct.pack(">%dH" % w, *row) for row in every16])
png("grey16-trns.png", w, h, 0, 16, [struct.pack(">%dH" % w, *row) for row in every16], trns=[0x12, 0x34])
png("greyalpha16.png", w, h, 4, 16, [struct.pack(">%dH" % (2 * w), *[v for s in row for v in (s, 65535 - s)])
                                     for row in every16])
png("rgba16-all.png", w, h, 6, 16, [struct.pack(">%dH" % (4 * w), *[v for s in row for v in (65535 - s, s, s >> 3, s)])
                                    for row in every16])
for depth in (1, 2, 4, 8):
    top = (1 << depth) - 1
    rows = [packed([(x * 7 + y) % (top + 1) for x in range(37)], depth) for y in range(5)]
    png("grey%d.png" % depth, 37, 5, 0, depth, rows)
    png("grey%d-trns.png" % depth, 37, 5, 0, depth, rows, trns=[0, top])
    palette = [(i * 53 + c * 91) % 256 for i in range(top + 1) for c in range(3)]
    png("palette%d.png" % depth, 37, 5, 3, depth, rows, palette=palette)
    png("palette%d-trns.png" % depth, 37, 5, 3, depth, rows, palette=palette, trns=[i * 40 % 256 for i in range(top + 1)])
png("rgb8-trns.png", 3, 1, 2, 8, [bytes(range(1, 10))], trns=[0, 1, 0, 2, 0, 3])
png("rgba8.png", 3, 1, 6, 8, [bytes([1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255])])
png("greyalpha8.png", 3, 1, 4, 8, [bytes([9, 0, 99, 50, 200, 255])])
PY
for file in kinds/*.png; do
    name=$(basename "$file" .png)
    "$linux" convert "$file" "kinds/$name.linux.cin"
    "$wine_run" "$windows" convert "$file" "kinds/$name.windows.cin"
    check "PNG kind $name read" "kinds/$name.linux.cin" "kinds/$name.windows.cin"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures cross-platform comparison(s) failed"
    exit 1
fi
echo "Linux and Windows builds agree"
