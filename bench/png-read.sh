#!/usr/bin/env bash
# PNG read benchmark: PNG to Cineon. A grainy frame that cin_makeimage makes
# (bench/GrainyFrame.h), 2048 x 1556 and 4096 x 3112, and the sample chart
# (samples/chart.cin, flat colours, which compress to almost nothing), each
# written as PNG by cinhost (its default filters, zlib stream in slices) and
# by GraphicsMagick (one zlib stream), and as PPM; then `cinhost convert
# --raw` of each PNG to .cin beside `cinhost convert --raw` of the PPM (the
# same save without the PNG) and `gm convert` of the PNG to .cin. Every
# Cineon file from a PNG is compared with the one from the PPM: they must be
# the same bytes. All files in /dev/shm.
#
# The forms take turns as in bench/png.sh: each round runs every form
# (hyperfine, a warm-up and PNG_READ_RUNS runs each; every other round in
# reverse order); the figures are the medians over all rounds, with the
# processor time (user and system) beside them and, as a multiple of each,
# the time of gm's save of the same PNG (for the PPM, of cinhost's PNG).
# Environment: PNG_READ_ROUNDS (default 5), PNG_READ_RUNS (default 3),
# PNG_READ_BASELINE (another cinhost to time beside this one),
# PNG_READ_DIR (default /dev/shm/cinpngread.PID).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/bench/build.sh" hyperfine graphicsmagick >/dev/null
build="$root/build/bench"
cinhost="$build/bin/cinhost"
baseline=${PNG_READ_BASELINE:-}
rounds=${PNG_READ_ROUNDS:-5}
runs=${PNG_READ_RUNS:-3}

dir=${PNG_READ_DIR:-/dev/shm/cinpngread.$$}
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }

"$build/bin/cin_makeimage" "$dir/2048x1556.cin" 2048 1556 0 --grain
"$build/bin/cin_makeimage" "$dir/4096x3112.cin" 4096 3112 0 --grain
cp "$root/samples/chart.cin" "$dir/chart.cin"
for picture in 2048x1556 4096x3112 chart; do
    "$cinhost" convert --raw "$dir/$picture.cin" "$dir/$picture.ppm"
    "$cinhost" convert --raw "$dir/$picture.cin" "$dir/$picture-cinhost.png"
    gm convert "$dir/$picture.ppm" "$dir/$picture-gm.png"
    names=() commands=()
    for writer in cinhost gm; do
        names+=("cinhost, $writer's PNG")
        commands+=("$cinhost convert --raw $dir/$picture-$writer.png $dir/$picture-from-$writer.cin")
        if [ -n "$baseline" ]; then
            names+=("baseline, $writer's PNG")
            commands+=("$baseline convert --raw $dir/$picture-$writer.png $dir/$picture-baseline-$writer.cin")
        fi
    done
    names+=("cinhost, PPM")
    commands+=("$cinhost convert --raw $dir/$picture.ppm $dir/$picture-from-ppm.cin")
    for writer in cinhost gm; do
        names+=("gm, $writer's PNG")
        commands+=("gm convert $dir/$picture-$writer.png $dir/$picture-gm-$writer.cin")
    done
    echo "=== $picture, .png to .cin"
    echo "load before: $(load)" >"$dir/$picture.load"
    for round in $(seq 1 "$rounds"); do
        forms=()
        for i in "${!names[@]}"; do
            [ $((round % 2)) -eq 1 ] || i=$((${#names[@]} - 1 - i))
            forms+=(-n "${names[$i]}" "${commands[$i]}")
        done
        hyperfine -N --warmup 1 --runs "$runs" --style none --export-json "$dir/$picture.$round.json" "${forms[@]}" >/dev/null
    done
    echo "load after: $(load)" >>"$dir/$picture.load"
    for writer in cinhost gm; do
        if cmp -s "$dir/$picture-from-$writer.cin" "$dir/$picture-from-ppm.cin"; then
            echo same >"$dir/$picture-$writer.same"
        else
            echo DIFFERENT >"$dir/$picture-$writer.same"
        fi
    done
done

python3 - "$dir" "$rounds" <<'PY'
import glob, json, os, statistics, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
print()
for picture in ("2048x1556", "4096x3112", "chart"):
    times, cpu = {}, {}
    for path in sorted(glob.glob("%s/%s.*.json" % (folder, picture))):
        for r in json.load(open(path))["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
            cpu.setdefault(r["command"], []).append(r["user"] + r["system"])
    runs = len(next(iter(times.values())))
    load = open("%s/%s.load" % (folder, picture)).read().strip().replace("\n", ", ")
    # Each form against gm's save of the same PNG (the PPM's: of cinhost's).
    gm = {w: statistics.median(times["gm, %s's PNG" % w]) for w in ("cinhost", "gm")}
    sizes = ", ".join("%s's PNG %d bytes" % (w, os.path.getsize("%s/%s-%s.png" % (folder, picture, w)))
                      for w in ("cinhost", "gm"))
    print("%s: medians of %d runs in %d rounds (%s); %s" % (picture, runs, rounds, load, sizes))
    print("  %-24s %10s %8s %10s" % ("form", "median ms", "gm / it", "cpu ms"))
    for name, values in times.items():
        median = statistics.median(values)
        against = gm["gm" if name.endswith("gm's PNG") else "cinhost"]
        print("  %-24s %10.1f %7.1fx %10.1f" % (name, median * 1e3, against / median, statistics.mean(cpu[name]) * 1e3))
    for writer in ("cinhost", "gm"):
        print("  Cineon file from %s's PNG against the one from the PPM: %s" %
              (writer, open("%s/%s-%s.same" % (folder, picture, writer)).read().strip()))
PY
