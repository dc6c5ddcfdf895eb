#!/usr/bin/env bash
# Memcheck: every test program of the Release build (build/release, which
# scripts/test.sh builds first) runs once, whole, under valgrind; any memory
# error or leak fails the stage. Programs run side by side, one per core.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
logs=$root/build/valgrind
bash "$root/scripts/install-deps.sh" valgrind
[ -f "$build/CTestTestfile.cmake" ] || { echo "no $build: run scripts/test.sh"; exit 1; }

started=$(date +%s)
rm -rf "$logs"
mkdir -p "$logs"
# The test programs are the executables of the build that ctest runs, each
# with its working folder (each gtest program once, not once per test case);
# scripts such as the export check are left out, and so are programs whose
# tests carry the label no-valgrind (one that replaces operator new, as
# valgrind does).
mapfile -t programs < <(
    ctest --test-dir "$build" --show-only=json-v1 |
        python3 -c '
import json, sys
seen = set()
for test in json.load(sys.stdin).get("tests", []):
    command = test.get("command") or []
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    folder = properties.get("WORKING_DIRECTORY", ".")
    if "no-valgrind" in properties.get("LABELS", []):
        continue
    if command and command[0] not in seen:
        seen.add(command[0])
        print(folder + "\t" + command[0])
' | while IFS=$'\t' read -r folder program; do
        case "$program" in "$build"/*) ;; *) continue ;; esac
        [ "$(head -c 4 "$program" | od -An -c | tr -d ' ')" = '177ELF' ] && printf '%s\t%s\n' "$folder" "$program"
    done
)
[ ${#programs[@]} -gt 0 ] || { echo "no test programs found in $build"; exit 1; }

run_one() {
    local folder=${1%%$'\t'*} program=${1#*$'\t'} logs=$2 name
    name=$(basename "$program")
    if (cd "$folder" &&
        valgrind --error-exitcode=1 --leak-check=full --quiet --log-file="$logs/$name.valgrind" \
            "$program" >"$logs/$name.log" 2>&1); then
        echo "valgrind: $name clean"
    else
        echo "valgrind: $name FAILED"
        tail -n 30 "$logs/$name.valgrind" "$logs/$name.log"
        return 1
    fi
}
export -f run_one
printf '%s\n' "${programs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1" "$2"' _ {} "$logs"
echo "valgrind stage: ${#programs[@]} programs, $(($(date +%s) - started)) s"
