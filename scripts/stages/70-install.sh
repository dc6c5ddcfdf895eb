#!/usr/bin/env bash
# What host writers and users get, three ways:
# - The Release build installed into a temporary prefix: exactly the listed
#   files, the kernel's SONAME, the example host of examples/ built against
#   the prefix through find_package and through pkg-config, reading and
#   writing the sample chart, and cinhost finding the installed module, also
#   once the prefix is moved.
# - The Debian packages of debian/, built with dpkg-buildpackage from a copy
#   of the checkout: their version and changelog agree with CMakeLists.txt
#   and CHANGELOG.md, each holds exactly its listed files, the binaries are
#   stripped with their debug symbols in the -dbgsym packages, and lintian
#   finds no error and no warning. Then they are installed together with apt
#   (held by a machine-wide lock, and purged on every way out, so that the
#   machine is left as it was): a host built with pkg-config alone and one
#   built with find_package and no prefix run without LD_LIBRARY_PATH, every
#   installed header compiles alone, cinhost --version finds the module;
#   purged, they leave no file.
# - The MinGW build installed into a prefix of its own, with the version in
#   the module's version resource.
set -euo pipefail
# (Outputs are searched from here-strings: with pipefail, "cmd | grep -q"
# fails whenever grep stops reading before cmd is done.)
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
win32=$root/build/win32
work=$root/build/install-check
sample=$root/samples/chart.cin
start=$SECONDS
bash "$root/scripts/install-deps.sh" pkg-config dpkg-dev file build-essential debhelper lintian \
    g++-mingw-w64-i686-posix binutils-mingw-w64-i686

fail() {
    echo "!!! FAILED: $*" >&2
    exit 1
}

# The Release build of scripts/test.sh, configured here when the stage runs alone.
mkdir -p "$root/build"
[ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" --preset release >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
# The kernel's SONAME follows its ABI version, not the project's major.
major=$(sed -n 's/^set(CIN_KERNEL_SOVERSION \([0-9]*\))$/\1/p' "$root/CMakeLists.txt")
[ -n "$major" ] || fail "no CIN_KERNEL_SOVERSION in CMakeLists.txt"

# The files of an install, relative to its prefix: linux or win32.
expected_files() {
    cat <<EOF
include/cinfilter/FilterEntry.h
include/cinfilter/HostCall.h
include/cinfilter/HostKernel.h
include/cinfilter/HostRecords.h
include/cinfilter/HostServices.h
lib/cmake/cinfilter/cinfilterConfig.cmake
lib/cmake/cinfilter/cinfilterConfigVersion.cmake
lib/cmake/cinfilter/cinfilterTargets-release.cmake
lib/cmake/cinfilter/cinfilterTargets.cmake
lib/pkgconfig/cinfilter.pc
share/doc/cinfilter/LICENSE
share/doc/cinfilter/faq.md
share/doc/cinfilter/guide.md
share/doc/cinfilter/host-writers.md
share/doc/cinfilter/json.md
share/man/man1/cinhost.1
EOF
    if [ "$1" = linux ]; then
        printf '%s\n' bin/cinhost lib/cinfilter/libcinfilter.so share/bash-completion/completions/cinhost \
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

# cinhost --version must name the module at the given path (then the
# limits it found, a line of their own).
check_version() {
    local cinhost=$1 module=$2 out
    out=$("$cinhost" --version) || fail "$cinhost --version"
    [ "$(sed -n 1,2p <<<"$out")" = "cinhost $version"$'\n'"module: $module" ] &&
        sed -n 3p <<<"$out" | grep -q '^limits: ' || fail "$cinhost --version says: $out"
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
# default (the PKG_CONFIG_PATH of the caller); further arguments go to cc.
build_example_with_pkg_config() {
    local out=$1 module
    shift
    module=$(pkg-config --variable=module cinfilter)
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$out" "$root/examples/minimal_host.c" \
        $(pkg-config --cflags cinfilter) -DCINFILTER_MODULE="\"$module\"" $(pkg-config --libs cinfilter) "$@"
}

# The example host through find_package, with the caller's CMAKE_PREFIX_PATH.
build_example_with_cmake() {
    local folder=$1
    cmake -S "$root/examples" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" >"$folder.log" 2>&1 &&
        cmake --build "$folder" >>"$folder.log" 2>&1 || { cat "$folder.log"; fail "the example host through find_package"; }
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

echo "=== install into a prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
same_files install "$(expected_files linux)" "$(cd "$prefix" && find . ! -type d | sed 's|^\./||')"
grep -q "SONAME.*\[libhostkernel.so.$major\]" <<<"$(readelf -d "$prefix/lib/libhostkernel.so.$version")" ||
    fail "libhostkernel.so.$version has no SONAME libhostkernel.so.$major"
check_version "$prefix/bin/cinhost" "$prefix/lib/cinfilter/libcinfilter.so"
grep -q "set(PACKAGE_VERSION \"$version\")" "$prefix/lib/cmake/cinfilter/cinfilterConfigVersion.cmake" ||
    fail "the CMake package has not version $version"

echo "=== the example host against the prefix"
CMAKE_PREFIX_PATH=$prefix build_example_with_cmake "$work/example-cmake"
check_example "$work/example-cmake/minimal-host" find_package "$prefix/bin/cinhost"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion cinfilter)" = "$version" ] || fail "cinfilter.pc has not version $version"
[ "$(pkg-config --variable=module cinfilter)" = "$prefix/lib/cinfilter/libcinfilter.so" ] ||
    fail "cinfilter.pc names the module $(pkg-config --variable=module cinfilter)"
build_example_with_pkg_config "$work/minimal-host-pc" -ldl -Wl,-rpath,"$(pkg-config --variable=libdir cinfilter)"
check_example "$work/minimal-host-pc" pkg-config "$prefix/bin/cinhost"
unset PKG_CONFIG_PATH

echo "=== the prefix moved"
mv "$prefix" "$work/moved"
check_version "$work/moved/bin/cinhost" "$work/moved/lib/cinfilter/libcinfilter.so"
"$work/moved/bin/cinhost" info "$sample" >/dev/null || fail "the moved cinhost cannot read the sample"
echo "moved: cinhost finds its kernel and module"

echo "=== Debian packages: build"
# One version: the upstream part of the Debian version is the project
# version, which is CHANGELOG.md's topmost release, and every release that
# debian/changelog names is one of CHANGELOG.md's.
deb_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
[ "${deb_version%-*}" = "$version" ] ||
    fail "debian/changelog is at $deb_version, CMakeLists.txt at $version: add an entry for $version-1"
top=$(sed -n 's/^## \([0-9][0-9.]*\)$/\1/p' "$root/CHANGELOG.md" | head -n 1)
[ "$top" = "$version" ] || fail "CHANGELOG.md's topmost release is ${top:-none}, CMakeLists.txt's $version"
for release in $(dpkg-parsechangelog -l "$root/debian/changelog" --all -S Version); do
    grep -qx "## ${release%-*}" "$root/CHANGELOG.md" || fail "debian/changelog names $release, CHANGELOG.md has no ${release%-*}"
done

# A copy of what a checkout holds (files tracked or new, none ignored), so
# that the build starts clean and leaves the work tree alone.
debs=$work/debian
source=$debs/cinfilter-$version
mkdir -p "$source"
git -C "$root" ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
    [ -e "$root/$file" ] || [ -L "$root/$file" ] && printf '%s\0' "$file"
done | (cd "$root" && xargs -0 cp -P --parents -t "$source")
(cd "$source" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -b -us -uc) >"$debs/build.log" 2>&1 ||
    { tail -n 40 "$debs/build.log"
      grep -q "^dpkg-gensymbols: error" "$debs/build.log" &&
          echo "the kernel's symbols changed: bash scripts/debian-symbols.sh, then review the diff" >&2
      fail "dpkg-buildpackage (log: $debs/build.log)"; }
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
changes=$debs/cinfilter_${deb_version}_$arch.changes
packages=(libhostkernel1 cinfilter cinfilter-dev cinhost)
debug_packages=(libhostkernel1-dbgsym cinfilter-dbgsym cinhost-dbgsym)
deb_of() { echo "$debs/${1}_${deb_version}_$arch.deb"; }

# A package's documents from doc/, as dh_compress leaves them: those
# larger than 4 KiB compressed.
packaged_doc() {
    local package=$1 name
    shift
    for name in "$@"; do
        if [ "$(stat -c %s "$root/doc/$name")" -gt 4096 ]; then
            echo "usr/share/doc/$package/$name.gz"
        else
            echo "usr/share/doc/$package/$name"
        fi
    done
}

# The files of each package, relative to the root: its own, then the
# documentation every package carries.
package_files() {
    local lib=usr/lib/$triplet
    case $1 in
    libhostkernel1) printf '%s\n' "$lib/libhostkernel.so.$version" "$lib/libhostkernel.so.$major" ;;
    cinfilter) printf '%s\n' "$lib/cinfilter/libcinfilter.so" ;;
    cinfilter-dev)
        printf 'usr/include/cinfilter/%s\n' FilterEntry.h HostCall.h HostKernel.h HostRecords.h HostServices.h
        printf "$lib/cmake/cinfilter/%s\n" cinfilterConfig.cmake cinfilterConfigVersion.cmake \
            cinfilterTargets-none.cmake cinfilterTargets.cmake
        printf '%s\n' "$lib/pkgconfig/cinfilter.pc" "$lib/libhostkernel.so"
        packaged_doc cinfilter-dev host-writers.md ;;
    cinhost)
        printf '%s\n' usr/bin/cinhost usr/share/man/man1/cinhost.1.gz usr/share/bash-completion/completions/cinhost
        packaged_doc cinhost guide.md faq.md json.md ;;
    esac
    printf "usr/share/doc/$1/%s\n" changelog.Debian.gz changelog.gz copyright
    echo "usr/share/lintian/overrides/$1"
}
deb_listing() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||'; }

for package in "${packages[@]}"; do
    deb=$(deb_of "$package")
    [ -f "$deb" ] || fail "no $deb"
    [ "$(dpkg-deb -f "$deb" Version)" = "$deb_version" ] || fail "$package has not version $deb_version"
    same_files "$package" "$(package_files "$package")" "$(deb_listing "$deb")"
    dpkg-deb -x "$deb" "$debs/contents"
done
[ "$(dpkg-deb -f "$(deb_of libhostkernel1)" Multi-Arch)" = same ] || fail "libhostkernel1 is not Multi-Arch: same"
[ "$(dpkg-deb -f "$(deb_of cinhost)" Depends | grep -o 'cinfilter (= [^)]*)')" = "cinfilter (= $deb_version)" ] ||
    fail "cinhost does not depend on cinfilter $deb_version"
zcat "$debs/contents/usr/share/doc/cinfilter/changelog.gz" | cmp -s - "$root/CHANGELOG.md" ||
    fail "the packages' changelog.gz is not CHANGELOG.md"

# Each binary stripped, its debug symbols in its package's -dbgsym under its build id.
for binary in "libhostkernel1 usr/lib/$triplet/libhostkernel.so.$version" \
    "cinfilter usr/lib/$triplet/cinfilter/libcinfilter.so" "cinhost usr/bin/cinhost"; do
    package=${binary%% *} binary=${binary#* }
    grep -q ", stripped" <<<"$(file -b "$debs/contents/$binary")" || fail "$binary is not stripped"
    id=$(readelf -n "$debs/contents/$binary" 2>/dev/null | awk '/Build ID/ { print $3 }')
    symbols=usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    same_files "$package-dbgsym" "$symbols"$'\n'"usr/share/doc/$package-dbgsym" \
        "$(deb_listing "$(deb_of "$package-dbgsym")")"
    dpkg-deb -x "$(deb_of "$package-dbgsym")" "$debs/contents"
    grep -q '\.debug_info' <<<"$(readelf -S "$debs/contents/$symbols")" || fail "$symbols holds no debug information"
done
echo "debug symbols: each binary stripped, its symbols in its -dbgsym package"

echo "=== Debian packages: lintian"
lintian --fail-on error,warning "$changes" >"$debs/lintian.log" 2>&1 || { cat "$debs/lintian.log"; fail "lintian"; }
grep -v 'running with root privileges' "$debs/lintian.log" || true
echo "lintian: no error, no warning ($(cat "$root"/debian/*.lintian-overrides | grep -vc '^#') overrides, each with its reason)"

echo "=== Debian packages: installed together"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
all_packages=("${packages[@]}" "${debug_packages[@]}")
installed_any() {
    local p
    for p in "$@"; do
        grep -q "installed$" <<<"$(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null)" && { echo "$p"; return 0; }
    done
    return 1
}
# Other work trees on this machine install these packages too: one at a
# time, each waiting its turn, and never over a copy someone else installed.
lock=/run/lock
[ -d "$lock" ] && [ -w "$lock" ] || lock=${TMPDIR:-/tmp}
exec 9>"$lock/cinfilter-packages.lock"
flock -w 1200 9 || fail "another install check has held $lock/cinfilter-packages.lock for 20 minutes"
for _ in $(seq 120); do
    installed_any "${all_packages[@]}" >/dev/null || break
    sleep 5
done
if other=$(installed_any "${all_packages[@]}"); then
    fail "a package $other is installed on this machine, not by this stage; remove it first"
fi
deb_files=()
for package in "${all_packages[@]}"; do deb_files+=("$(deb_of "$package")"); done
# Only these packages go on: every dependency must be there already.
$sudo apt-get -o DPkg::Lock::Timeout=600 install -s --no-install-recommends "${deb_files[@]}" >"$debs/plan.log" 2>&1 ||
    { cat "$debs/plan.log"; fail "apt-get cannot install the packages"; }
extra=$(awk '$1 == "Inst" { print $2 }' "$debs/plan.log" | grep -vxF -f <(printf '%s\n' "${all_packages[@]}") || true)
[ -z "$extra" ] || fail "installing the packages would also install: $extra"

purge() {
    $sudo apt-get -o DPkg::Lock::Timeout=600 purge -y -qq "${all_packages[@]}" >"$debs/purge.log" 2>&1 ||
        { cat "$debs/purge.log" >&2; return 1; }
}
trap 'purge || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
installed_at=$SECONDS
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${deb_files[@]}" >"$debs/apt.log" 2>&1 || { cat "$debs/apt.log"; fail "apt-get install of the packages"; }

unset LD_LIBRARY_PATH CMAKE_PREFIX_PATH PKG_CONFIG_PATH
module=/usr/lib/$triplet/cinfilter/libcinfilter.so
check_version /usr/bin/cinhost "$module"
[ "$(pkg-config --variable=module cinfilter)" = "$module" ] ||
    fail "the installed cinfilter.pc names the module $(pkg-config --variable=module cinfilter)"
for header in FilterEntry.h HostCall.h HostKernel.h HostRecords.h HostServices.h; do
    unit="#include <cinfilter/$header>"$'\n'"int headerCompiled;"
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -x c - <<<"$unit" ||
        fail "<cinfilter/$header> does not compile alone as C11"
    c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -x c++ - <<<"$unit" ||
        fail "<cinfilter/$header> does not compile alone as C++"
done
echo "headers: each compiles alone, as C11 and as C++"
# Built with pkg-config alone (no run path), and with find_package and no
# prefix given; both run without LD_LIBRARY_PATH.
build_example_with_pkg_config "$work/minimal-host-deb"
grep -Eq 'R(UN)?PATH' <<<"$(readelf -d "$work/minimal-host-deb")" && fail "the pkg-config host carries a run path"
check_example "$work/minimal-host-deb" package-pkg-config /usr/bin/cinhost
build_example_with_cmake "$work/example-deb"
grep -qx "cinfilter_DIR:PATH=/usr/lib/$triplet/cmake/cinfilter" "$work/example-deb/CMakeCache.txt" ||
    fail "find_package found cinfilter elsewhere: $(grep '^cinfilter_DIR' "$work/example-deb/CMakeCache.txt")"
check_example "$work/example-deb/minimal-host" package-find_package /usr/bin/cinhost

purge || fail "apt-get purge of the packages"
trap - EXIT INT TERM
echo "deb: the packages were installed for $((SECONDS - installed_at)) s"
left=$(for deb in "${deb_files[@]}"; do deb_listing "$deb"; done | while read -r f; do
    [ ! -e "/$f" ] && [ ! -L "/$f" ] || echo "/$f"; done)
for folder in usr/include/cinfilter "usr/lib/$triplet/cinfilter" "usr/lib/$triplet/cmake/cinfilter" \
    "${all_packages[@]/#/usr/share/doc/}"; do
    [ -e "/$folder" ] && left+=" /$folder"
done
[ -z "$left" ] || fail "the purge left files behind: $left"
if other=$(installed_any "${all_packages[@]}"); then fail "dpkg still knows $other after the purge"; fi
exec 9>&-
echo "deb: installed, used and purged: nothing left"

echo "=== MinGW install"
# The win32 stage's build, configured here when the stage runs alone.
[ -f "$win32/CMakeCache.txt" ] ||
    cmake -S "$root" --preset win32 >"$win32.configure.log" 2>&1 ||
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
