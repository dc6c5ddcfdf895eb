#!/usr/bin/env bash
# Fuzzing: builds the three libFuzzer targets of fuzz/ and the three of
# cinhost/fuzz/ (the host's PPM and PNG readers, its PNG writer) with clang (address and
# undefined-behaviour sanitizers) in build/fuzz, replays the kept regression
# inputs, then runs the six targets at once, each for FUZZ_SECONDS (60 by
# default), from a seed corpus that the project's corpus generator writes
# (the host's files: the seeds kept in cinhost/fuzz/seeds/).
# Fails on any crash, leak, sanitizer report, timeout or failed check; the
# input that failed is left in build/fuzz/artifacts/ and belongs in
# fuzz/regression/inputs/ once the fault is fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${FUZZ_SECONDS:-60}
build=$root/build/fuzz
targets=(info load save ppm png pngwrite)
bash "$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev

started=$(date +%s)
mkdir -p "$root/build"
cmake -S "$root" --preset fuzz >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target fuzz_info fuzz_load fuzz_save fuzz_ppm fuzz_png fuzz_pngwrite cin_fuzz_corpus

rm -rf "$build/seeds" "$build/corpus" "$build/artifacts" "$build/logs"
mkdir -p "$build/artifacts" "$build/logs"
"$build/bin/cin_fuzz_corpus" seeds "$build/seeds"
cp -r "$root/cinhost/fuzz/seeds/ppm" "$root/cinhost/fuzz/seeds/png" "$root/cinhost/fuzz/seeds/pngwrite" "$build/seeds/"
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    # Kept inputs are replayed first and seed the fuzzer too.
    find "$root/fuzz/regression/inputs" -name "$t-*" -exec cp {} "$build/seeds/$t/" \;
done

# -timeout: one input running 10 s is a hang. -rss_limit_mb: the host grants
# 64 MiB at a time, so 2 GiB of memory means a leak or a runaway buffer.
for t in "${targets[@]}"; do
    dict=$root/fuzz/cineon.dict
    [ -e "$root/cinhost/fuzz/$t.dict" ] && dict=$root/cinhost/fuzz/$t.dict
    "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 -dict="$dict" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$build/seeds/$t" \
        >"$build/logs/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    rc=0
    wait "${pids[$i]}" || rc=$?
    log=$build/logs/$t.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz_$t: ${runs:-?} executions in ${seconds} s, exit code $rc"
    if [ "$rc" -ne 0 ] || [ -z "$runs" ] ||
        grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|check failed:' "$log"; then
        echo "--- fuzz_$t failed; end of $log:"
        tail -n 40 "$log"
        failed=1
    fi
done
if [ -n "$(ls -A "$build/artifacts")" ]; then
    echo "failing inputs:"
    ls -l "$build/artifacts"
    failed=1
fi
echo "fuzz stage: $(($(date +%s) - started)) s"
exit "$failed"
