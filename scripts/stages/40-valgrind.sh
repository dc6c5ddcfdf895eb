#!/usr/bin/env bash
# Memcheck, on the Release build (build/release, which scripts/test.sh builds
# first): every test program of the build runs once, whole, under valgrind;
# and the end-to-end groups below run cinhost and make-chart, with cinhost's
# worker processes, through the runner cinhost/tests/e2e/memcheck-run.sh.
# Any memory error or definite leak fails the stage. Programs and groups run
# side by side, one per core.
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
# The end-to-end groups whose every run of cinhost goes through the runner:
# one file, many files and workers, info and the header dump, the log curve,
# the command line read by its table of options.
# (The groups that send signals, crash workers on purpose or run cinhost
# under other tools are left out.)
groups=("e2e.py RoundTrip" "e2e.py Orientation" "e2e.py Info" "e2e.py Errors" "e2e.py Atomic"
        "e2e_sequence.py Sequences" "e2e_sequence.py InfoOfMany" "e2e_sequence.py BatchUsage"
        "e2e_log.py LogConversion" "e2e_log.py HeaderDump" "e2e_cli.py CommandLine")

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
# One end-to-end group: "SCRIPT GROUP".
run_group() {
    local script=${1%% *} group=${1#* } logs=$2
    if python3 "$root/cinhost/tests/e2e/$script" --cinhost "$build/bin/cinhost" --make-chart "$build/bin/make-chart" \
        --runner "$root/cinhost/tests/e2e/memcheck-run.sh" "$group" >"$logs/e2e-$group.log" 2>&1; then
        echo "valgrind: end-to-end group $group clean"
    else
        echo "valgrind: end-to-end group $group FAILED"
        tail -n 60 "$logs/e2e-$group.log"
        return 1
    fi
}
run_job() {
    case "$1" in
    "e2e "*) run_group "${1#e2e }" "$2" ;;
    *) run_one "$1" "$2" ;;
    esac
}
export root build
export -f run_one run_group run_job
printf '%s\n' "${programs[@]}" "${groups[@]/#/e2e }" | xargs -P "$(nproc)" -I{} bash -c 'run_job "$1" "$2"' _ {} "$logs"
echo "valgrind stage: ${#programs[@]} programs and ${#groups[@]} end-to-end groups, $(($(date +%s) - started)) s"
