#!/usr/bin/env bash
# The 32-bit Windows build: cross-builds the module, the kernel, the programs
# and the tests with MinGW-w64 and runs the whole test suite under 32-bit
# Wine. A Wine that cannot start fails the stage; it is never skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/win32
start=$SECONDS

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "adding the i386 architecture for 32-bit Wine"
    $sudo dpkg --add-architecture i386
fi
bash "$root/scripts/install-deps.sh" g++-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386

echo "=== build: win32"
mkdir -p "$build"
cmake -S "$root" --preset win32 >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"

# The runtime is static: no binary needs a MinGW DLL (libgcc_s, libstdc++,
# libwinpthread) beside it.
for binary in "$build"/bin/*.exe "$build"/bin/*.dll; do
    if i686-w64-mingw32-objdump -p "$binary" | grep -E 'DLL Name: lib(gcc|stdc|winpthread)'; then
        echo "!!! FAILED: $(basename "$binary") needs a MinGW runtime DLL" >&2
        exit 1
    fi
done

# One Wine prefix for the build folder, and one server with Wine's
# background processes kept up for the whole run, so that each test's start
# is cheap. They start here with their output on a log, not on a pipe that a
# test's caller waits to see closed.
export WINEPREFIX=$build/wine-prefix
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
"$root/cmake/wine-run.sh" cmd /c echo wine-started </dev/null >"$build/wine-check.log" 2>&1 || true
if ! tr -d '\r' <"$build/wine-check.log" | grep -qx wine-started; then
    echo "!!! FAILED: Wine cannot run a 32-bit Windows program in $WINEPREFIX:" >&2
    cat "$build/wine-check.log" >&2
    exit 1
fi

ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 1500 -j "$(nproc)"

# The Linux and Windows programs against each other, with the Release build
# of scripts/test.sh (configured here when the stage runs alone).
native=$root/build/release
[ -f "$native/CMakeCache.txt" ] ||
    cmake -S "$root" --preset release >"$native.configure.log" 2>&1 ||
    { cat "$native.configure.log"; exit 1; }
cmake --build "$native" -j "$(nproc)" --target cinhost cinfilter
# And a Linux build without ISA-L, whose PNG bytes are the Windows build's.
zlib_only=$root/build/release-zlib
cmake -S "$root" -B "$zlib_only" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCIN_WITH_ISAL=OFF \
    >"$zlib_only.configure.log" 2>&1 || { cat "$zlib_only.configure.log"; exit 1; }
cmake --build "$zlib_only" -j "$(nproc)" --target cinhost cinfilter
echo "=== cross-platform round trips"
sh "$root/tests/win32/crossplatform_roundtrip.sh" "$native/bin/cinhost" "$build/bin/cinhost.exe" \
    "$root/cmake/wine-run.sh" "$build/roundtrip" "$zlib_only/bin/cinhost"
echo "win32 stage: $((SECONDS - start)) s"
