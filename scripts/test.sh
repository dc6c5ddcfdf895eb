#!/usr/bin/env bash
# Builds and runs every test: the Release, sanitizer (address, undefined) and
# 32-bit builds, the threads tests under the thread sanitizer, then each extra
# stage in scripts/stages/, in name order.
# With --quick, the Release build and its tests only, for daily work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=false
[ "${1:-}" = "--quick" ] && quick=true
if $quick; then
    bash "$root/scripts/install-deps.sh" --quick-test
else
    bash "$root/scripts/install-deps.sh" --test
fi
jobs=$(nproc)

# Each build is the preset of its name (CMakePresets.json), in build/NAME.
run_build() {
    local name=$1
    echo "=== build: $name"
    cmake -S "$root" --preset "$name" -DCIN_BUILD_TESTS=ON >"$root/build/$name.configure.log" 2>&1 ||
        { cat "$root/build/$name.configure.log"; return 1; }
    cmake --build "$root/build/$name" -j "$jobs"
    # Each test has its own time limit (CMakeLists.txt); --timeout bounds any
    # that would have none.
    ctest --test-dir "$root/build/$name" --output-on-failure --timeout 1500 -j "$jobs"
}

mkdir -p "$root/build"
run_build release
if $quick; then
    echo "release build and its tests passed"
    exit 0
fi
run_build sanitize
# What the headers say of threads rests on this: the stand-in kernel and the
# module called from 8 threads at once, under the thread sanitizer; so does
# cinhost's PNG writer, whose slices are compressed on several threads. Only
# those programs are built.
echo "=== build: thread (kernel_thread_tests and cinhost_png_tests under the thread sanitizer)"
cmake -S "$root" --preset thread -DCIN_BUILD_TESTS=ON >"$root/build/thread.configure.log" 2>&1 || { cat "$root/build/thread.configure.log"; exit 1; }
cmake --build "$root/build/thread" -j "$jobs" --target kernel_thread_tests cinhost_png_tests
TSAN_OPTIONS=halt_on_error=1 "$root/build/thread/bin/kernel_thread_tests"
TSAN_OPTIONS=halt_on_error=1 "$root/build/thread/bin/cinhost_png_tests"
run_build m32

skipped=()
for stage in "$root"/scripts/stages/*.sh; do
    [ -e "$stage" ] || continue
    echo "=== stage: $(basename "$stage" .sh)"
    # A stage that cannot run on this machine (the farm stage without root)
    # exits 77 and is listed as skipped.
    status=0
    bash "$stage" || status=$?
    if [ $status -eq 77 ]; then
        skipped+=("$(basename "$stage" .sh)")
    elif [ $status -ne 0 ]; then
        exit $status
    fi
done
if [ ${#skipped[@]} -gt 0 ]; then
    echo "all builds and stages passed; stages skipped on this machine: ${skipped[*]}"
else
    echo "all builds and stages passed"
fi
