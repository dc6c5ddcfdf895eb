#!/usr/bin/env bash
# The main job: installs what the build needs, builds the Release programs,
# converts the sample Cineon charts to PNG through the filter module and
# says where the PNGs are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build/release"
mkdir -p "$root/build" "$root/out"
# A first configuration leaves the tests out: their packages are the test
# command's (scripts/test.sh), which turns them on in the same build.
options=()
[ -f "$build/CMakeCache.txt" ] || options+=(-DCIN_BUILD_TESTS=OFF)
cmake -S "$root" --preset release "${options[@]}" >"$root/build/release.configure.log" 2>&1 ||
    { cat "$root/build/release.configure.log"; exit 1; }
cmake --build "$build" --target cinhost cinfilter
"$build/bin/cinhost" info "$root/samples/chart.cin"
# The chart as a film scan holds it, printing density, through the default
# curve.
"$build/bin/cinhost" convert "$root/samples/chart-log.cin" "$root/out/chart-log.png"
echo "PNG written: $root/out/chart-log.png (printing density, through the curve)"
# chart.cin stores its colours as codes, with ramps over all 1024 of them:
# --raw shows them as they are, where the curve would clip the ramps below
# reference black and above reference white.
"$build/bin/cinhost" convert --raw "$root/samples/chart.cin" "$root/out/chart.png"
echo "PNG written: $root/out/chart.png (the codes, --raw)"
