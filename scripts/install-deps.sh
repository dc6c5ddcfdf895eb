#!/usr/bin/env bash
# Installs, with apt-get, whatever the builds and tests need and the machine
# lacks. Extra package names may be passed as arguments.
set -euo pipefail
# libpng-dev:i386 is for the 32-bit build; it installs beside the amd64 one
# (same version, which apt keeps in step).
packages=(cmake ninja-build g++ g++-multilib libgtest-dev libbenchmark-dev libpng-dev libpng-dev:i386
          pkg-config python3 graphicsmagick strace ffmpeg parallel "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
