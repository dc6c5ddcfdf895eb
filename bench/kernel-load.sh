#!/usr/bin/env bash
# fltLoad of a 4096 x 3112 image through the stand-in kernel and the built
# module, pixel against channel interleave, with the kernel keeping released
# large blocks for the next load and with every block from the C heap.
# Prints the medians and the channel / pixel ratio of each. Environment:
# BENCH_REPETITIONS (default 9).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/bench/build.sh" >/dev/null
build="$root/build/bench"
out="$build/kernel-load.json"
"$build/bin/cin_kernel_bench" --benchmark_repetitions="${BENCH_REPETITIONS:-9}" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
median = {b["run_name"].replace("/real_time", ""): b["real_time"] for b in data["benchmarks"]
          if b.get("aggregate_name") == "median"}
print("fltLoad of 4096 x 3112 through hostkernel, medians (%s)" % data["context"]["date"])
for blocks in ("kept", "heap"):
    pixel, channel = median["fltLoad.kernel/pixel/" + blocks], median["fltLoad.kernel/channel/" + blocks]
    print("large blocks %-5s pixel %7.1f ms  channel %7.1f ms  channel / pixel %.2fx" % (blocks, pixel, channel, channel / pixel))
PY
