#!/usr/bin/env bash
# PNG benchmark: a grainy frame that cin_makeimage makes (bench/GrainyFrame.h:
# film grain over a smooth picture, the hard case, which barely
# compresses), converted .cin to .png by cinhost with each
# --png-compression, beside GraphicsMagick's `gm convert` of the same
# pixels (cinhost's own PPM of the frame) to PNG: 2048 x 1556 and
# 4096 x 3112. Then 120 distinct copies of the 2K frame converted with
# `cinhost convert -j N`, N the processors. All files in /dev/shm.
#
# The forms take turns: each round runs every form (hyperfine, a warm-up
# and PNG_RUNS runs each; every other round in reverse order), so that load
# from elsewhere on a shared machine falls on all of them alike; the figures
# are the medians over all rounds.
# Prints each form's median, its processor time (user and system, which
# load from elsewhere changes far less), its output's size, gm's time as a
# multiple of it, and the load average before and after.
# Environment: PNG_PARTS (default "frames sequence": either or both),
# PNG_ROUNDS (default 5), PNG_RUNS (runs per round, default 3 for one
# frame, 1 for the sequence), PNG_JOBS (default nproc),
# PNG_BASELINE (another cinhost to time beside this one, such as a build of
# an earlier version), PNG_DIR (default /dev/shm/cinpng.PID).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/bench/build.sh" hyperfine graphicsmagick >/dev/null
build="$root/build/bench"
cinhost="$build/bin/cinhost"
baseline=${PNG_BASELINE:-}
jobs=${PNG_JOBS:-$(nproc)}
rounds=${PNG_ROUNDS:-5}
parts=${PNG_PARTS:-frames sequence}
frames=120

dir=${PNG_DIR:-/dev/shm/cinpng.$$}
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }

# rounds NAME RUNS HYPERFINE-OPTIONS...: the rounds of one benchmark of the
# forms in names and commands; every other round runs them in reverse order.
rounds() {
    local name=$1 runs=$2 round i forms
    shift 2
    echo "load before: $(load)" >"$dir/$name.load"
    for round in $(seq 1 "$rounds"); do
        forms=()
        for i in "${!names[@]}"; do
            [ $((round % 2)) -eq 1 ] || i=$((${#names[@]} - 1 - i))
            forms+=(-n "${names[$i]}" "${commands[$i]}")
        done
        hyperfine --warmup 1 --runs "$runs" --style none --export-json "$dir/$name.$round.json" "$@" "${forms[@]}" >/dev/null
    done
    echo "load after: $(load)" >>"$dir/$name.load"
}

sizes=2048x1556
[[ " $parts " == *" frames "* ]] && sizes="2048x1556 4096x3112"
for size in $sizes; do
    "$build/bin/cin_makeimage" "$dir/$size.cin" "${size%x*}" "${size#*x}" 0 --grain
    "$cinhost" convert --raw "$dir/$size.cin" "$dir/$size.ppm"
    names=() commands=()
    for compression in default fast small; do
        names+=("cinhost $compression")
        commands+=("$cinhost convert --raw --png-compression $compression $dir/$size.cin $dir/$size-$compression.png")
    done
    if [ -n "$baseline" ]; then
        names+=(baseline)
        commands+=("$baseline convert $dir/$size.cin $dir/$size-baseline.png")
    fi
    names+=(gm)
    commands+=("gm convert $dir/$size.ppm $dir/$size-gm.png")
    [[ " $parts " == *" frames "* ]] || continue
    echo "=== $size grainy frame, .cin to .png"
    rounds "$size" "${PNG_RUNS:-3}" -N
done

# The sequence: distinct files, so that no frame is read from pages another
# one brought in.
if [[ " $parts " == *" sequence "* ]]; then
    mkdir -p "$dir/in"
    for n in $(seq 1 "$frames"); do cp "$dir/2048x1556.cin" "$(printf '%s/in/f.%04d.cin' "$dir" "$n")"; done
    names=() commands=()
    for compression in default fast; do
        names+=("cinhost -j $jobs $compression")
        commands+=("$cinhost convert --raw --quiet -j $jobs --png-compression $compression $dir/in/f.%04d.cin $dir/out/f.%04d.png")
    done
    if [ -n "$baseline" ]; then
        names+=("baseline -j $jobs")
        commands+=("$baseline convert --quiet -j $jobs $dir/in/f.%04d.cin $dir/out/f.%04d.png")
    fi
    echo "=== $frames grainy 2048 x 1556 frames, .cin to .png, $jobs jobs"
    rounds sequence "${PNG_RUNS:-1}" --prepare "rm -rf $dir/out && mkdir $dir/out"
    # The sizes of one run of each form.
    for name in default fast; do
        rm -rf "$dir/out" && mkdir "$dir/out"
        "$cinhost" convert --raw --quiet -j "$jobs" --png-compression "$name" "$dir/in/f.%04d.cin" "$dir/out/f.%04d.png"
        du -sb "$dir/out" | cut -f1 >"$dir/sequence-$name.bytes"
    done
fi

python3 - "$dir" "$frames" "$rounds" <<'PY'
import glob, json, os, statistics, sys
folder, frames, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def medians(name):
    """Each form's median time over all rounds, and its processor time
    (user and system, the mean of the rounds' means)."""
    times, cpu = {}, {}
    for path in sorted(glob.glob("%s/%s.*.json" % (folder, name))):
        for r in json.load(open(path))["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
            cpu.setdefault(r["command"], []).append(r["user"] + r["system"])
    runs = len(next(iter(times.values())))
    load = open("%s/%s.load" % (folder, name)).read().strip().replace("\n", ", ")
    return {k: (statistics.median(v), statistics.mean(cpu[k])) for k, v in times.items()}, runs, load

print()
for size in ("2048x1556", "4096x3112"):
    if not glob.glob("%s/%s.*.json" % (folder, size)):
        continue
    result, runs, load = medians(size)
    gm = result["gm"][0]
    gm_bytes = os.path.getsize("%s/%s-gm.png" % (folder, size))
    print("%s grainy frame: medians of %d runs in %d rounds (%s)" % (size, runs, rounds, load))
    print("  %-18s %10s %8s %10s %12s %9s" % ("form", "median ms", "gm / it", "cpu ms", "bytes", "/ gm's"))
    for name, (median, cpu) in result.items():
        png = "%s/%s-%s.png" % (folder, size, name.replace("cinhost ", ""))
        size_bytes = os.path.getsize(png)
        print("  %-18s %10.1f %7.1fx %10.1f %12d %8.3fx" % (name, median * 1e3, gm / median, cpu * 1e3, size_bytes,
                                                          size_bytes / gm_bytes))
if not glob.glob("%s/sequence.*.json" % folder):
    sys.exit(0)
result, runs, load = medians("sequence")
print("%d grainy 2K frames: medians of %d runs in %d rounds (%s)" % (frames, runs, rounds, load))
print("  %-26s %9s %9s %10s %8s %10s %8s" % ("form", "median s", "frames/s", "x default", "cpu s", "x default",
                                              "output"))
base, base_cpu = next(iter(result.values()))
for name, (median, cpu) in result.items():
    kind = name.rsplit(" ", 1)[-1]
    total = ""
    if os.path.exists("%s/sequence-%s.bytes" % (folder, kind)):
        total = "%.1f MB" % (int(open("%s/sequence-%s.bytes" % (folder, kind)).read()) / 1e6)
    print("  %-26s %9.3f %9.1f %9.2fx %8.2f %9.2fx %8s" % (name, median, frames / median, median / base, cpu,
                                                        cpu / base_cpu, total))
PY
