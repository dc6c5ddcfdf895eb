#!/usr/bin/env bash
# What host writers get: installs the Release build into a temporary prefix
# and checks that it holds exactly the listed files, that the kernel carries
# the major version as its SONAME, that the example host of examples/ builds
# against the prefix through find_package and through pkg-config and reads
# and writes the sample chart, and that cinhost finds the installed module,
# also once the prefix is moved. Then builds the Debian package, checks its
# files and version, installs it with dpkg -i (a host built against it runs)
# and removes it with dpkg -r, leaving nothing behind. Last, the MinGW build
# installs into a prefix of its own, with the version in the module's
# version resource.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
win32=$root/build/win32
work=$root/build/install-check
sample=$root/samples/chart.cin
start=$SECONDS
bash "$root/scripts/install-deps.sh" pkg-config dpkg-dev file \
    g++-mingw-w64-i686-posix binutils-mingw-w64-i686

fail() {
    echo "!!! FAILED: $*" >&2
    exit 1
}

# The Release build of scripts/test.sh, configured here when the stage runs alone.
[ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

# The files of an install, relative to its prefix: linux or win32.
expected_files() {
    cat <<EOF
include/cinfilter/FilterEntry.h
include/cinfilter/HostCall.h
include/cinfilter/HostRecords.h
include/cinfilter/HostServices.h
lib/cmake/cinfilter/cinfilterConfig.cmake
lib/cmake/cinfilter/cinfilterConfigVersion.cmake
lib/cmake/cinfilter/cinfilterTargets-release.cmake
lib/cmake/cinfilter/cinfilterTargets.cmake
lib/pkgconfig/cinfilter.pc
share/doc/cinfilter/README.md
share/man/man1/cinhost.1
EOF
    if [ "$1" = linux ]; then
        printf '%s\n' bin/cinhost lib/cinfilter/libcinfilter.so \
            lib/libhostkernel.so lib/libhostkernel.so.$major lib/libhostkernel.so.$version
    else
        printf '%s\n' bin/cinhost.exe bin/cinfilter.dll bin/hostkernel.dll lib/libhostkernel.dll.a
    fi
}

# Compares a listing (files and links, one a line) with the expected one.
same_files() {
    local what=$1 expected=$2 actual=$3
    if ! diff -u <(sort <<<"$expected") <(sort <<<"$actual") >"$work/$what.diff"; then
        cat "$work/$what.diff" >&2
        fail "$what: the files differ from the list (- missing, + not expected)"
    fi
    echo "$what: the $(wc -l <<<"$actual") listed files, no others"
}

# cinhost --version must name the module at the given path.
check_version() {
    local cinhost=$1 module=$2 out
    out=$("$cinhost" --version) || fail "$cinhost --version"
    [ "$out" = "cinhost $version"$'\n'"module: $module" ] || fail "$cinhost --version says: $out"
}

# The example host converts the sample chart to a new Cineon file, which
# must give the same picture as the sample through cinhost.
check_example() {
    local example=$1 name=$2 cinhost=$3
    "$example" "$sample" "$work/$name.cin" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name"; }
    "$cinhost" convert "$work/$name.cin" "$work/$name.ppm"
    "$cinhost" convert "$sample" "$work/sample-$name.ppm"
    cmp -s "$work/$name.ppm" "$work/sample-$name.ppm" || fail "$name: the saved chart differs from the sample"
    echo "$name: read and saved the sample chart"
}

# The example host through pkg-config, with the module the .pc names as its
# default (the PKG_CONFIG_PATH of the caller).
build_example_with_pkg_config() {
    local out=$1 module libdir
    module=$(pkg-config --variable=module cinfilter)
    libdir=$(pkg-config --variable=libdir cinfilter)
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$out" "$root/examples/minimal_host.c" \
        $(pkg-config --cflags cinfilter) -DCINFILTER_MODULE="\"$module\"" \
        $(pkg-config --libs cinfilter) -ldl -Wl,-rpath,"$libdir"
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

echo "=== install into a prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
same_files install "$(expected_files linux)" "$(cd "$prefix" && find . ! -type d | sed 's|^\./||')"
readelf -d "$prefix/lib/libhostkernel.so.$version" | grep -q "SONAME.*\[libhostkernel.so.$major\]" ||
    fail "libhostkernel.so.$version has no SONAME libhostkernel.so.$major"
check_version "$prefix/bin/cinhost" "$prefix/lib/cinfilter/libcinfilter.so"
grep -q "set(PACKAGE_VERSION \"$version\")" "$prefix/lib/cmake/cinfilter/cinfilterConfigVersion.cmake" ||
    fail "the CMake package has not version $version"

echo "=== the example host against the prefix"
cmake -S "$root/examples" -B "$work/example-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" >"$work/example-cmake.log" 2>&1 ||
    { cat "$work/example-cmake.log"; exit 1; }
cmake --build "$work/example-cmake" >>"$work/example-cmake.log" || { cat "$work/example-cmake.log"; exit 1; }
check_example "$work/example-cmake/minimal-host" find_package "$prefix/bin/cinhost"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion cinfilter)" = "$version" ] || fail "cinfilter.pc has not version $version"
[ "$(pkg-config --variable=module cinfilter)" = "$prefix/lib/cinfilter/libcinfilter.so" ] ||
    fail "cinfilter.pc names the module $(pkg-config --variable=module cinfilter)"
build_example_with_pkg_config "$work/minimal-host-pc"
check_example "$work/minimal-host-pc" pkg-config "$prefix/bin/cinhost"
unset PKG_CONFIG_PATH

echo "=== the prefix moved"
mv "$prefix" "$work/moved"
check_version "$work/moved/bin/cinhost" "$work/moved/lib/cinfilter/libcinfilter.so"
"$work/moved/bin/cinhost" info "$sample" >/dev/null || fail "the moved cinhost cannot read the sample"
echo "moved: cinhost finds its kernel and module"

echo "=== Debian package"
(cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$work/deb/cinfilter_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package has not version $version"
deb_files=$(expected_files linux | sed 's|^|usr/|')
same_files deb "$deb_files" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||')"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# dpkg takes its lock without waiting; another installer may hold it.
dpkg_waiting() {
    local tries=0
    until $sudo dpkg "$@" >"$work/dpkg.log" 2>&1; do
        if ! grep -q "lock" "$work/dpkg.log" || [ $((tries += 1)) -ge 120 ]; then
            cat "$work/dpkg.log" >&2
            return 1
        fi
        sleep 5
    done
}
dpkg-query -W -f='${Status}' cinfilter 2>/dev/null | grep -q "ok installed" &&
    fail "a cinfilter package is installed already; remove it first"
trap 'dpkg_waiting --purge cinfilter || true' EXIT
dpkg_waiting -i "$deb" || fail "dpkg -i $deb"
check_version /usr/bin/cinhost /usr/lib/cinfilter/libcinfilter.so
build_example_with_pkg_config "$work/minimal-host-deb"
check_example "$work/minimal-host-deb" installed-package /usr/bin/cinhost
dpkg_waiting -r cinfilter || fail "dpkg -r cinfilter"
left=$(for f in $deb_files; do [ ! -e "/$f" ] && [ ! -L "/$f" ] || echo "/$f"; done)
for folder in usr/include/cinfilter usr/lib/cinfilter usr/lib/cmake/cinfilter usr/share/doc/cinfilter; do
    [ -e "/$folder" ] && left+=" /$folder"
done
[ -z "$left" ] || fail "dpkg -r left files behind: $left"
dpkg_waiting --purge cinfilter || fail "dpkg --purge cinfilter"
dpkg-query -W cinfilter >/dev/null 2>&1 && fail "dpkg still knows the package after its purge"
trap - EXIT
echo "deb: installed, used and removed: nothing left"

echo "=== MinGW install"
# The win32 stage's build, configured here when the stage runs alone.
[ -f "$win32/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$win32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >"$win32.configure.log" 2>&1 ||
    { cat "$win32.configure.log"; exit 1; }
cmake --build "$win32" -j "$(nproc)" --target cinhost cinfilter hostkernel
cmake --install "$win32" --prefix "$work/win32-prefix" >"$work/win32-install.log"
same_files win32-install "$(expected_files win32)" "$(cd "$work/win32-prefix" && find . ! -type d | sed 's|^\./||')"
# The module's version resource: the fixed file version, after its signature.
python3 - "$work/win32-prefix/bin/cinfilter.dll" "$version" <<'PY' || fail "cinfilter.dll: no version $version in its resource"
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
major, minor, patch = (int(part) for part in sys.argv[2].split("."))
ms, ls = struct.unpack_from("<II", data, at + 8) if at >= 0 else (0, 0)
sys.exit(0 if (ms, ls) == (major << 16 | minor, patch << 16) else 1)
PY
echo "win32-install: cinfilter.dll carries version $version"
echo "install stage: $((SECONDS - start)) s"
