#!/usr/bin/env bash
# Builds and runs every test: the Release, sanitizer (address, undefined) and
# 32-bit builds, then each extra stage in scripts/stages/, in name order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
jobs=$(nproc)

run_build() {
    local name=$1
    shift
    echo "=== build: $name"
    cmake -S "$root" -B "$root/build/$name" -G Ninja "$@" >"$root/build/$name.configure.log" 2>&1 ||
        { cat "$root/build/$name.configure.log"; return 1; }
    cmake --build "$root/build/$name" -j "$jobs"
    ctest --test-dir "$root/build/$name" --output-on-failure -j "$jobs"
}

mkdir -p "$root/build"
run_build release -DCMAKE_BUILD_TYPE=Release
run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DCIN_SANITIZE=ON
run_build m32 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/linux-i686.cmake"

for stage in "$root"/scripts/stages/*.sh; do
    [ -e "$stage" ] || continue
    echo "=== stage: $(basename "$stage" .sh)"
    bash "$stage"
done
echo "all builds and stages passed"
