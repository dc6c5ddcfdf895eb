#!/bin/sh
# Runs a program under valgrind's memcheck, as the end-to-end tests' runner
# (--runner) in the memcheck stage: the program and every process it forks
# (the batch workers) or starts. A memory error or a definite leak in any of
# them is printed on standard error after the program's own output, and
# the exit status is then 99; otherwise it is the program's own.
logs=$(mktemp -d "${TMPDIR:-/tmp}/cinhost-memcheck-XXXXXX") || exit 99
valgrind --quiet --trace-children=yes --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --error-exitcode=99 --log-file="$logs/%p.log" "$@"
status=$?
for log in "$logs"/*.log; do
    if [ -s "$log" ]; then
        echo "memcheck: $*" >&2
        cat "$log" >&2
        status=99
    fi
done
rm -rf "$logs"
exit $status
