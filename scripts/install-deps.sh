#!/usr/bin/env bash
# Installs, with apt-get, whatever the machine lacks: by default only what
# building the module and cinhost needs (the main job, scripts/run-sample.sh);
# with --quick-test also what the Release build's tests need
# (scripts/test.sh --quick); with --test everything that every build and
# stage of scripts/test.sh needs. Extra package names may follow. It prints
# one line for each set that it installs; apt's own output goes to a log,
# shown only when the installation fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$(dpkg --print-architecture)
# The build's packages are the Build-Depends of debian/control, listed there
# once (debhelper aside, which only the package build needs; an item held to
# some architectures, as [amd64], only on those; of alternatives the first),
# with the compiler that build-essential brings to a package build and the
# DejaVu Sans face in which check labels its contact sheet and plot.
build_depends() {
    awk -v arch="$native" '
        /^Build-Depends:/ { field = 1; sub(/^Build-Depends:/, ""); text = $0; next }
        field && /^[ \t]/ { text = text " " $0; next }
        { field = 0 }
        END {
            n = split(text, items, ",")
            for (i = 1; i <= n; i++) {
                item = items[i]
                sub(/\|.*/, "", item)
                split(item, words, " ")
                name = words[1]
                if (name == "" || name ~ /^debhelper/) continue
                if (match(item, /\[[^]]*\]/)) {
                    m = split(substr(item, RSTART + 1, RLENGTH - 2), arches, " ")
                    negated = arches[1] ~ /^!/
                    listed = 0
                    for (j = 1; j <= m; j++) if (arches[j] == arch || arches[j] == "!" arch) listed = 1
                    if (listed == negated) continue
                }
                print name
            }
        }' "$root/debian/control"
}
mapfile -t build_packages < <(build_depends)
[ ${#build_packages[@]} -gt 0 ] || { echo "install-deps: no Build-Depends in debian/control" >&2; exit 1; }
build_packages+=(g++ fonts-dejavu-core)
# GraphicsMagick and ImageMagick read what cinhost writes; strace watches
# the order of its flushes; ffmpeg takes frames from its stream; GNU parallel
# runs the farm recipes; bindfs mounts a FUSE folder that, like the NFS
# shares of farms, has no unnamed temporary files.
quick_test_packages=(libgtest-dev python3 graphicsmagick imagemagick strace ffmpeg parallel bindfs)
# libpng-dev:i386, libdeflate-dev:i386 and libcairo2-dev:i386 are for the
# 32-bit build; they install beside the amd64 ones (same versions, which apt
# keeps in step). MinGW, its zlib (static, for cinhost's PNG writer) and
# Wine are the win32 stage's, clang the fuzz stage's, valgrind the memcheck
# stage's; dpkg-dev, file and pkg-config are the install stage's, and
# build-essential, debhelper and lintian build and check its Debian
# packages; Slurm (its daemons, client commands and plugins) and munge, its
# authentication, are the farm stage's, as are debootstrap and podman,
# which make and run the Kubernetes recipe's image.
test_packages=(g++-multilib libpng-dev:i386 libdeflate-dev:i386 libcairo2-dev:i386 libbenchmark-dev pkg-config
               g++-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386
               clang-14 libclang-rt-14-dev valgrind dpkg-dev file
               build-essential debhelper lintian slurm-wlm munge debootstrap podman)
sets=(build)
case "${1:-}" in
--quick-test) shift; sets+=(quick_test) ;;
--test) shift; sets+=(quick_test test) ;;
esac
extra_packages=("$@")
[ ${#extra_packages[@]} -gt 0 ] && sets+=(extra)
# A name without an architecture stands for the machine's own (or "all"):
# dpkg-query would also answer for another one's, libpng-dev for
# libpng-dev:i386 alone.
# The answer is read whole before it is searched (grep -q may stop reading).
installed() {
    local answer
    case $1 in
    *:*) answer=$(dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null) ;;
    *) answer=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null | grep -E "^($native|all) ") ;;
    esac
    grep -q " ok installed$" <<<"$answer"
}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# apt-get quietly, its output kept for a failure.
apt() {
    local command=$1
    shift
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$command" "$@" >>"$log" 2>&1 ||
        { cat "$log"; echo "install-deps: apt-get $command failed" >&2; exit 1; }
}
updated=false
for name in "${sets[@]}"; do
    declare -n set_packages="${name}_packages"
    missing=()
    for p in "${set_packages[@]}"; do
        installed "$p" || missing+=("$p")
    done
    unset -n set_packages
    [ ${#missing[@]} -eq 0 ] && continue
    echo "install-deps: ${name//_/-} packages: ${missing[*]}"
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
        updated=false
    fi
    if ! $updated; then
        apt update -qq
        updated=true
    fi
    apt install -y -qq --no-install-recommends "${missing[@]}"
done
