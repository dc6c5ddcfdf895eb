#!/usr/bin/env bash
# Rewrites debian/libhostkernel1.symbols from the kernel library of the
# Release build (build/release, built here when needed): symbols that stay
# keep their version, new ones get the project version, lost ones are kept
# as #MISSING lines (a lost symbol breaks libhostkernel.so.1: review the
# diff). The package build fails while the file and the library differ.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
bash "$root/scripts/install-deps.sh" dpkg-dev
[ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" --preset release >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target hostkernel
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
cd "$root"
dpkg-gensymbols -plibhostkernel1 -v"$version" -e"$build/bin/libhostkernel.so.$version" \
    -Odebian/libhostkernel1.symbols -c0
git diff --stat -- debian/libhostkernel1.symbols
