#!/usr/bin/env bash
# The Windows build under Wine against the Linux builds, in one hyperfine
# run: 24 grainy frames of 2048 x 1556 (bench/GrainyFrame.h) converted to
# PNG with -j 4 by the Linux cinhost (with ISA-L where the machine has it),
# a Linux build without ISA-L and cinhost.exe under 32-bit Wine. Prints the
# medians, each one's multiple of the Linux build's, and the total size of
# each one's PNG files against the Linux build's. Needs the Release build
# of bench/build.sh (build/bench) and the win32 stage's build (build/win32,
# its Wine prefix); builds the one without ISA-L in build/bench-zlib.
# Environment: WIN32_PNG_RUNS (default 5), WIN32_PNG_FRAMES (default 24),
# WIN32_PNG_DIR (default /dev/shm/cinwin32png.PID).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/bench/build.sh" hyperfine >/dev/null
zlib_only="$root/build/bench-zlib"
cmake -S "$root" -B "$zlib_only" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCIN_WITH_ISAL=OFF \
    >"$zlib_only.configure.log" 2>&1 || { cat "$zlib_only.configure.log"; exit 1; }
cmake --build "$zlib_only" -j "$(nproc)" --target cinhost cinfilter >/dev/null
linux="$root/build/bench/bin/cinhost"
windows="$root/build/win32/bin/cinhost.exe"
[ -x "$windows" ] || { echo "no $windows: run scripts/stages/50-win32.sh first" >&2; exit 1; }
export WINEPREFIX="$root/build/win32/wine-prefix"
wine_run="$root/cmake/wine-run.sh"
runs=${WIN32_PNG_RUNS:-5}
frames=${WIN32_PNG_FRAMES:-24}
dir=${WIN32_PNG_DIR:-/dev/shm/cinwin32png.$$}
mkdir -p "$dir/in"
# Wine's server stays up for the whole run, as in the win32 stage, so that
# no run pays for its start.
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'rm -rf "$dir"; wineserver -k >/dev/null 2>&1 || true' EXIT
"$wine_run" "$windows" --help >/dev/null
"$root/build/bench/bin/cin_makeimage" "$dir/in/f.0001.cin" 2048 1556 0 --grain
for n in $(seq 2 "$frames"); do cp "$dir/in/f.0001.cin" "$(printf '%s/in/f.%04d.cin' "$dir" "$n")"; done

names=(linux linux-zlib windows)
commands=("$linux" "$zlib_only/bin/cinhost" "$wine_run $windows")
forms=()
for i in "${!names[@]}"; do
    forms+=(-n "${names[$i]}" "${commands[$i]} convert --quiet -j 4 $dir/in/f.%04d.cin $dir/${names[$i]}/f.%04d.png")
done
echo "=== $frames grainy frames of 2048 x 1556 to PNG, -j 4"
hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$dir/times.json" \
    --prepare "rm -rf ${names[*]/#/$dir/}" "${forms[@]}"
# Each one's files once more, for their sizes (each run removed the others').
for i in "${!names[@]}"; do
    ${commands[$i]} convert --quiet -j 4 "$dir/in/f.%04d.cin" "$dir/${names[$i]}/f.%04d.png"
done
python3 - "$dir" "${names[@]}" <<'PY'
import json, os, sys
folder, names = sys.argv[1], sys.argv[2:]
results = {r["command"]: r for r in json.load(open(os.path.join(folder, "times.json")))["results"]}
sizes = {name: sum(os.path.getsize(os.path.join(folder, name, f)) for f in os.listdir(os.path.join(folder, name)))
         for name in names}
base = results["linux"]["median"]
print("%-11s %9s %9s %8s %10s" % ("build", "median s", "x linux", "PNG MB", "vs linux"))
for name in names:
    median = results[name]["median"]
    print("%-11s %9.3f %9.2f %8.2f %+9.2f%%" % (name, median, median / base, sizes[name] / 1e6,
                                                  100.0 * (sizes[name] / sizes["linux"] - 1)))
PY
