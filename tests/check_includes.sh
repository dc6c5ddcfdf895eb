#!/bin/sh
# Fails when a source file of the project includes a header through "../":
# headers are named from an include folder (the project's root, or a
# target's own), so that a file can move without its includes breaking.
#   check_includes.sh PROJECT_SOURCE_FOLDER
set -eu
cd "$1"
found=$(find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print |
    xargs grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]*\.\./' || true)
if [ -n "$found" ]; then
    printf '%s\n' "$found"
    echo "includes through ../ (name the header from an include folder)"
    exit 1
fi
echo "no include goes through ../"
