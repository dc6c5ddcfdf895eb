#!/usr/bin/env bash
# Installs, with apt-get, whatever the builds and tests need and the machine
# lacks. Extra package names may be passed as arguments.
set -euo pipefail
packages=(cmake ninja-build g++ g++-multilib libgtest-dev libbenchmark-dev libpng-dev pkg-config "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
