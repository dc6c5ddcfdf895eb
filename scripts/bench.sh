#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: the sample conversions on a
# row and on whole images beside memcpy of the same input size, the scalar
# reference beside them, and fltLoad / fltSave through an in-memory kernel.
# Prints the medians of the repetitions and each conversion's ratio to memcpy.
# Extra arguments go to the benchmark program (e.g. --benchmark_filter=unpack).
# Environment: BENCH_REPETITIONS (default 9).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/bench/build.sh"
build="$root/build/bench"

out="$build/results.json"
# Repetitions interleaved at random, so that load from elsewhere on the
# machine falls on a conversion and on its memcpy alike.
"$build/bin/cin_bench" \
    --benchmark_repetitions="${BENCH_REPETITIONS:-9}" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.1 \
    --benchmark_out="$out" --benchmark_out_format=json "$@" >/dev/null 2>"$build/results.log" || { cat "$build/results.log"; exit 1; }

python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
rows = [b for b in data["benchmarks"] if b.get("aggregate_name") == "median"]
if not rows:  # a single repetition has no aggregates
    rows = [b for b in data["benchmarks"] if b.get("run_type") == "iteration"]
rows.sort(key=lambda b: (b.get("family_index", 0), b.get("per_family_instance_index", 0)))
median = {b["run_name"]: b for b in rows}

def when(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    seconds = b["real_time"] * scale
    return "%.2f ms" % (seconds * 1e3) if seconds >= 1e-3 else "%.2f us" % (seconds * 1e6)

count = rows[0].get("repetitions", 1) if rows else 0
print(("Medians of %d repetitions, %s" if count > 1 else "%d repetition, %s") % (count, data["context"]["date"]))
print("%-30s %8s %11s %10s" % ("benchmark", "GB/s", "time", "vs memcpy"))
for name, b in median.items():
    rate = b.get("bytes_per_second", 0) / 1e9
    t = when(b)
    ratio = ""
    op, _, size = name.partition("/")
    if op in ("unpack", "pack", "unpack.scalar", "pack.scalar"):
        ref = median.get(op.split(".")[0] + ".memcpy/" + size)
        if ref:
            ratio = "%.2fx" % (b["bytes_per_second"] / ref["bytes_per_second"])
    extra = ""
    if "peakBytes" in b:
        extra = "  peak %d B" % b["peakBytes"]
    print("%-30s %8.2f %11s %10s%s" % (name, rate, t, ratio, extra))
PY
