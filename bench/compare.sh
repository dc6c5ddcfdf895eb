#!/usr/bin/env bash
# Whole-process comparison: times `cinhost convert` of a 4096 x 3112 Cineon
# image to an 8-bit PPM and of that PPM back to Cineon, side by side in one
# hyperfine run with GraphicsMagick's `gm convert` and ImageMagick's
# `convert` of the same files, all output to tmpfs, and prints the medians
# and each tool's time as a multiple of cinhost's.
# Environment: COMPARE_RUNS (default 15), COMPARE_DIR (default /dev/shm/cincompare.PID).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/bench/build.sh" hyperfine graphicsmagick imagemagick
build="$root/build/bench"
cinhost="$build/bin/cinhost"

# ImageMagick's own convert, not a wrapper that may stand before it on PATH.
magick=""
for candidate in /usr/bin/magick /usr/bin/convert-im6.q16 /usr/bin/convert; do
    if [ -x "$candidate" ]; then magick=$candidate; break; fi
done
[ -n "$magick" ] || { echo "ImageMagick's convert not found" >&2; exit 1; }

dir=${COMPARE_DIR:-/dev/shm/cincompare.$$}
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
"$build/bin/cin_makeimage" "$dir/in.cin" 4096 3112
"$cinhost" convert --raw "$dir/in.cin" "$dir/in.ppm"

runs=${COMPARE_RUNS:-15}
compare() {
    local label=$1 json=$2
    shift 2
    echo "=== $label"
    hyperfine --warmup 2 --runs "$runs" --style basic --export-json "$json" "$@"
}
compare "cin -> ppm" "$dir/read.json" \
    -n cinhost "$cinhost convert --raw $dir/in.cin $dir/out-cinhost.ppm" \
    -n gm "gm convert $dir/in.cin -depth 8 $dir/out-gm.ppm" \
    -n imagemagick "$magick $dir/in.cin -depth 8 $dir/out-im.ppm"
compare "ppm -> cin" "$dir/write.json" \
    -n cinhost "$cinhost convert --raw $dir/in.ppm $dir/out-cinhost.cin" \
    -n gm "gm convert $dir/in.ppm $dir/out-gm.cin" \
    -n imagemagick "$magick $dir/in.ppm -depth 10 $dir/out-im.cin"

python3 - "$dir/read.json" "$dir/write.json" <<'PY'
import json, sys
print()
print("Medians of %s runs each, output to tmpfs" % len(json.load(open(sys.argv[1]))["results"][0]["times"]))
print("%-12s %-10s %10s %14s" % ("direction", "tool", "median ms", "x cinhost"))
for label, path in (("cin -> ppm", sys.argv[1]), ("ppm -> cin", sys.argv[2])):
    results = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
    base = results["cinhost"]
    for tool, median in results.items():
        print("%-12s %-10s %10.1f %13.2fx" % (label, tool, median * 1e3, median / base))
PY
