#!/usr/bin/env bash
# Builds the Release benchmark tree in build/bench (cin_bench, cin_makeimage
# and cinhost), installing what the machine lacks first. Extra arguments are
# packages to install as well.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" libbenchmark-dev python3 "$@"
build="$root/build/bench"
mkdir -p "$root/build"
cmake -S "$root" --preset bench >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
