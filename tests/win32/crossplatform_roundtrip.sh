#!/bin/sh
# The Linux and the Windows builds of cinhost and the module agree byte for
# byte: the same picture, converted PPM -> Cineon -> PPM by each, gives the
# same Cineon file and the same PPM, and a Cineon file written by either
# build loads through the other to the same pixels.
#   crossplatform_roundtrip.sh LINUX_CINHOST WINDOWS_CINHOST_EXE WINE_RUNNER WORK_FOLDER
set -eu
linux=$1
windows=$2
wine_run=$3
work=$4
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

"$linux" convert picture.ppm linux.cin
"$linux" convert linux.cin linux.ppm
"$wine_run" "$windows" convert picture.ppm windows.cin
"$wine_run" "$windows" convert windows.cin windows.ppm
check "Cineon file written from the PPM" linux.cin windows.cin
check "PPM after the round trip" linux.ppm windows.ppm

# Each build loads the other's file.
"$linux" convert windows.cin linux-from-windows.ppm
"$wine_run" "$windows" convert linux.cin windows-from-linux.ppm
check "Windows file loaded on Linux" linux.ppm linux-from-windows.ppm
check "Linux file loaded on Windows" linux.ppm windows-from-linux.ppm

# The sample chart decodes to the same picture on both.
"$linux" convert "$sample" linux-chart.ppm
"$wine_run" "$windows" convert "$sample" windows-chart.ppm
check "sample chart loaded" linux-chart.ppm windows-chart.ppm

# The information query reads the same facts (the file names differ).
"$linux" info linux.cin | grep -v '^file:' >linux.info
"$wine_run" "$windows" info linux.cin | tr -d '\r' | grep -v '^file:' >windows.info
check "information query" linux.info windows.info

if [ "$failures" -ne 0 ]; then
    echo "$failures cross-platform comparison(s) failed"
    exit 1
fi
echo "Linux and Windows builds agree"
