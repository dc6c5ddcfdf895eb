#!/usr/bin/env bash
# Check benchmark, beside the sequence benchmark: 120 distinct frames of
# 2048 x 1556 in /dev/shm, and in one hyperfine run with all processors:
# `cinhost convert -j N` of the reel to .ppm, `cinhost check -j N` of it, and
# check with its contact sheet and plot. Prints each form's median, frames
# per second and its multiple of the conversion's. Environment: CHECK_RUNS
# (default 15), CHECK_JOBS (default nproc), CHECK_DIR (default
# /dev/shm/cincheck.PID).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/bench/build.sh" hyperfine >/dev/null
build="$root/build/bench"
cinhost="$build/bin/cinhost"
jobs=${CHECK_JOBS:-$(nproc)}
runs=${CHECK_RUNS:-15}
frames=120

dir=${CHECK_DIR:-/dev/shm/cincheck.$$}
mkdir -p "$dir/in"
trap 'rm -rf "$dir"' EXIT
# Distinct frames (the first pixel's red their own), so that none is a repeat
# of the one before and no frame is read from pages another brought in.
"$build/bin/cin_makeimage" "$dir/in/f.0001.cin" 2048 1556
python3 - "$dir/in" "$frames" <<'PY'
import sys
folder, frames = sys.argv[1], int(sys.argv[2])
first = open(folder + "/f.0001.cin", "rb").read()
for n in range(2, frames + 1):
    with open("%s/f.%04d.cin" % (folder, n), "wb") as f:
        f.write(first[:2048] + (n << 24).to_bytes(4, "big") + first[2052:])
PY
"$cinhost" check --raw --quiet "$dir/in/f.%04d.cin" >/dev/null

echo "=== $frames frames of 2048 x 1556, $jobs jobs"
hyperfine --warmup 2 --runs "$runs" --style basic --export-json "$dir/check.json" \
    --prepare "rm -rf $dir/out && mkdir $dir/out" \
    -n "convert -j $jobs to .ppm" "$cinhost convert --raw --quiet -j $jobs $dir/in/f.%04d.cin $dir/out/f.%04d.ppm" \
    -n "check -j $jobs" "$cinhost check --raw --quiet -j $jobs $dir/in/f.%04d.cin" \
    -n "check -j $jobs --sheet --plot" \
    "$cinhost check --raw --quiet -j $jobs $dir/in/f.%04d.cin --sheet $dir/out/sheet.png --plot $dir/out/plot.png"

python3 - "$dir/check.json" "$frames" <<'PY'
import json, sys
results, frames = json.load(open(sys.argv[1]))["results"], int(sys.argv[2])
print()
print("Medians of %d runs" % len(results[0]["times"]))
print("%-34s %9s %9s %12s" % ("form", "median s", "frames/s", "x convert"))
base = results[0]["median"]
for r in results:
    print("%-34s %9.3f %9.1f %11.2fx" % (r["command"], r["median"], frames / r["median"], r["median"] / base))
PY
