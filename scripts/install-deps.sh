#!/usr/bin/env bash
# Installs, with apt-get, whatever the machine lacks: by default only what
# building the module and cinhost needs (the main job, scripts/run-sample.sh);
# with --quick-test also what the Release build's tests need
# (scripts/test.sh --quick); with --test everything that every build and
# stage of scripts/test.sh needs. Extra package names may follow. It prints
# one line for each set that it installs; apt's own output goes to a log,
# shown only when the installation fails.
set -euo pipefail
build_packages=(cmake ninja-build g++ libpng-dev)
# GraphicsMagick and ImageMagick read what cinhost writes; strace watches
# the order of its flushes; ffmpeg takes frames from its stream; GNU parallel
# runs the farm recipes; bindfs mounts a FUSE folder that, like the NFS
# shares of farms, has no unnamed temporary files.
quick_test_packages=(libgtest-dev python3 graphicsmagick imagemagick strace ffmpeg parallel bindfs)
# libpng-dev:i386 is for the 32-bit build; it installs beside the amd64 one
# (same version, which apt keeps in step). MinGW and Wine are the win32
# stage's, clang the fuzz stage's, valgrind the memcheck stage's, dpkg-dev,
# file and pkg-config the install stage's.
test_packages=(g++-multilib libpng-dev:i386 libbenchmark-dev pkg-config
               g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386
               clang-14 libclang-rt-14-dev valgrind dpkg-dev file)
sets=(build)
case "${1:-}" in
--quick-test) shift; sets+=(quick_test) ;;
--test) shift; sets+=(quick_test test) ;;
esac
extra_packages=("$@")
[ ${#extra_packages[@]} -gt 0 ] && sets+=(extra)

missing_of() {
    local -n list=$1
    local p
    for p in "${list[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || echo "$p"
    done
}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt() {
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 -qq "$@" >>"$log" 2>&1 ||
        { cat "$log"; echo "install-deps: apt-get $1 failed" >&2; exit 1; }
}
updated=false
for name in "${sets[@]}"; do
    mapfile -t missing < <(missing_of "${name}_packages")
    [ ${#missing[@]} -eq 0 ] && continue
    echo "install-deps: ${name//_/-} packages: ${missing[*]}"
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
        updated=false
    fi
    if ! $updated; then
        apt update
        updated=true
    fi
    apt install -y --no-install-recommends "${missing[@]}"
done
