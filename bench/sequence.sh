#!/usr/bin/env bash
# Sequence benchmark: 120 frames of 2048 x 1556 in /dev/shm converted with
# all processors, .cin to .ppm, .cin to .png and those PNG frames back to
# .cin (with --raw), in one hyperfine run per task: `cinhost convert -j N`
# against GNU parallel running
# GraphicsMagick's `gm convert` per frame, and against `xargs -P N` running
# one `cinhost convert` per frame. Prints each form's median, frames per
# second and input GB/s, its multiple of `cinhost -j N`, and the peak
# resident memory of its largest process (one worker, one per-frame
# process, or GNU parallel itself), the size of one output frame and the
# processor time a frame took (user and system, mean). Environment: SEQUENCE_RUNS (default 5), SEQUENCE_JOBS (default
# nproc), SEQUENCE_DIR (default /dev/shm/cinsequence.PID); for a lighter
# run, SEQUENCE_SIZE (default 2048x1556), SEQUENCE_FRAMES (default 120) and
# SEQUENCE_PEERS=0 (cinhost -j N alone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/bench/build.sh" hyperfine graphicsmagick parallel >/dev/null
build="$root/build/bench"
cinhost="$build/bin/cinhost"
jobs=${SEQUENCE_JOBS:-$(nproc)}
runs=${SEQUENCE_RUNS:-5}
frames=${SEQUENCE_FRAMES:-120}
size=${SEQUENCE_SIZE:-2048x1556}
peers=${SEQUENCE_PEERS:-1}

dir=${SEQUENCE_DIR:-/dev/shm/cinsequence.$$}
mkdir -p "$dir/in"
trap 'rm -rf "$dir"' EXIT
# Distinct files, so that no frame is read from pages another one brought in.
"$build/bin/cin_makeimage" "$dir/in/f.0001.cin" "${size%x*}" "${size#*x}"
for n in $(seq 2 "$frames"); do cp "$dir/in/f.0001.cin" "$(printf '%s/in/f.%04d.cin' "$dir" "$n")"; done

# Each task is FROM:TO; the PNG frames that cin:png writes are the input of
# png:cin (from $dir/pngin), converted with --raw.
for task in cin:ppm cin:png png:cin; do
    from=${task%:*} kind=${task#*:}
    input=$dir/in raw="--raw"
    [ "$from" = png ] && input=$dir/pngin
    gmdepth=""
    [ "$kind" = ppm ] && gmdepth="-depth 8"
    # One "IN OUT" pair per line, for xargs.
    for n in $(seq 1 "$frames"); do printf '%s/f.%04d.%s %s/out/f.%04d.%s\n' "$input" "$n" "$from" "$dir" "$n" "$kind"; done >"$dir/pairs.txt"
    echo "=== $from -> $kind, $frames frames of ${size/x/ x }, $jobs jobs"
    forms=(-n "cinhost -j $jobs" "$cinhost convert --quiet $raw -j $jobs $input/f.%04d.$from $dir/out/f.%04d.$kind")
    [ "$peers" = 0 ] || forms+=(
        -n "parallel -j $jobs gm" "parallel -j $jobs gm convert {} $gmdepth $dir/out/{/.}.$kind ::: $input/*.$from"
        -n "xargs -P $jobs cinhost" "xargs -a $dir/pairs.txt -P $jobs -n 2 $cinhost convert $raw")
    hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$dir/$from-$kind.json" \
        --prepare "rm -rf $dir/out && mkdir $dir/out" "${forms[@]}"
    # Peak memory: the largest resident set of any one process of each form.
    python3 - "$dir" "$kind" "$jobs" "$cinhost" "$gmdepth" "$peers" "$input" "$from" "$raw" >"$dir/$from-$kind.memory" <<'PY'
import json, resource, shutil, subprocess, sys
folder, kind, jobs, cinhost, gmdepth, peers, source, src, raw = sys.argv[1:]
commands = {
    "cinhost -j %s" % jobs: "%s convert --quiet %s -j %s %s/f.%%04d.%s %s/out/f.%%04d.%s" % (cinhost, raw, jobs, source, src, folder, kind),
}
if peers != "0":
    commands.update({
        "parallel -j %s gm" % jobs: "parallel -j %s gm convert {} %s %s/out/{/.}.%s ::: %s/*.%s" % (jobs, gmdepth, folder, kind, source, src),
        "xargs -P %s cinhost" % jobs: "xargs -a %s/pairs.txt -P %s -n 2 %s convert %s" % (folder, jobs, cinhost, raw),
    })
peaks = {}
for name, command in commands.items():
    shutil.rmtree(folder + "/out", ignore_errors=True)
    subprocess.run("mkdir %s/out" % folder, shell=True, check=True)
    # Each form runs in a child of its own, so that its peak is its own.
    probe = "import resource, subprocess, sys; subprocess.run(sys.argv[1], shell=True, check=True); " \
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
    peaks[name] = int(subprocess.run([sys.executable, "-c", probe, command], capture_output=True, text=True,
                                     check=True).stdout.split()[-1])
print(json.dumps(peaks))
PY
    # One output frame, for its size, and one input frame.
    cp "$dir/out/f.0001.$kind" "$dir/$from-$kind.frame"
    cp "$input/f.0001.$from" "$dir/$from-$kind.input"
    if [ "$task" = cin:png ]; then rm -rf "$dir/pngin" && cp -r "$dir/out" "$dir/pngin"; fi
done

python3 - "$dir" "$frames" "$(stat -c %s "$dir/in/f.0001.cin")" <<'PY'
import json, os, sys
folder, frames, frame_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
print()
print("Medians; input %d frames of %.1f MB (%.2f GB) of Cineon, GB/s of each task's own input; peak = largest "
      "resident set of one process; out MB = one output frame; CPU ms = user and system time a frame (mean)" %
      (frames, frame_bytes / 1e6, frames * frame_bytes / 1e9))
print("%-8s %-26s %9s %9s %7s %12s %10s %8s %7s" % ("task", "form", "median s", "frames/s", "GB/s", "x cinhost -j",
                                                   "peak MB", "out MB", "CPU ms"))
for task in ("cin-ppm", "cin-png", "png-cin"):
    results = json.load(open("%s/%s.json" % (folder, task)))["results"]
    peaks = json.load(open("%s/%s.memory" % (folder, task)))
    out_bytes = os.path.getsize("%s/%s.frame" % (folder, task))
    in_bytes = os.path.getsize("%s/%s.input" % (folder, task))
    base = results[0]["median"]
    for r in results:
        m = r["median"]
        print("%-8s %-26s %9.3f %9.1f %7.2f %11.2fx %10.1f %8.1f %7.1f" %
              (task.replace("-", ">"), r["command"], m, frames / m, frames * in_bytes / m / 1e9, m / base,
               peaks[r["command"]] / 1024, out_bytes / 1e6, (r["user"] + r["system"]) / frames * 1e3))
PY
