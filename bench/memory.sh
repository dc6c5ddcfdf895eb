#!/usr/bin/env bash
# Memory benchmark: the peak resident set of one `cinhost convert` of a
# 4096 x 3112 image (cin_makeimage) for each direction and pixel interleave,
# and what that is in bytes a pixel beyond cinhost's own resident set
# (`cinhost --version`, which loads the module and converts nothing). The
# peak of each process is its maximum resident set as GNU time reports it
# (a process started from Python would count Python's own pages, which the
# kernel takes into the maximum across exec). Environment: MEMORY_DIR
# (default /dev/shm/cinmemory.PID).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/bench/build.sh" time >/dev/null
build="$root/build/bench"
dir=${MEMORY_DIR:-/dev/shm/cinmemory.$$}
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
for interleave in 0 1 2; do
    "$build/bin/cin_makeimage" "$dir/c$interleave.cin" 4096 3112 "$interleave"
done
"$build/bin/cinhost" convert --raw "$dir/c0.cin" "$dir/c.ppm"
"$build/bin/cinhost" convert --raw "$dir/c0.cin" "$dir/c.png"
python3 - "$build/bin/cinhost" "$dir" <<'PY'
import subprocess, sys
cinhost, folder = sys.argv[1], sys.argv[2]
pixels = 4096 * 3112

def peak(*args):
    done = subprocess.run(["/usr/bin/time", "-f", "%M", cinhost, *args], cwd=folder, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=True)
    return int(done.stderr.split()[-1]) * 1024

own = peak("--version")
print("cinhost itself: %.1f MiB" % (own / 2**20))
print("| conversion | peak | bytes a pixel beyond cinhost's own |")
print("|---|---|---|")
for label, args in [
    (".cin to .ppm, pixel interleave", ("c0.cin", "o.ppm", "--raw")),
    (".cin to .ppm, line interleave", ("c1.cin", "o.ppm", "--raw")),
    (".cin to .ppm, channel interleave", ("c2.cin", "o.ppm", "--raw")),
    (".cin to .png, pixel interleave", ("c0.cin", "o.png", "--raw")),
    (".cin to .png, line interleave", ("c1.cin", "o.png", "--raw")),
    (".cin to .png, channel interleave", ("c2.cin", "o.png", "--raw")),
    (".ppm (8-bit) to .cin", ("c.ppm", "o.cin", "--raw")),
    (".ppm (8-bit) to .cin, through the curve", ("c.ppm", "o.cin")),
    (".png to .cin", ("c.png", "o.cin", "--raw")),
]:
    used = peak("convert", *args)
    print("| %s | %.1f MiB | %.1f |" % (label, used / 2**20, (used - own) / pixels))
PY
