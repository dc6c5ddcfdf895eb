#!/bin/sh
# Runs a program under valgrind's memcheck, as the end-to-end tests' runner
# (--runner) in the memcheck stage: the program and every process it forks
# (the batch workers) or starts. A memory error or a definite leak in any of
# them is printed on standard error after the program's own output, and
# the exit status is then 99; otherwise it is the program's own.
# The logs go in a folder of their own in TMPDIR. Where this user cannot
# write there (an unprivileged user given a caller's 0755 TMPDIR), they go in
# the first of the system's scratch folders it can write, which is then the
# TMPDIR of valgrind (whose own files go there) and of the program.
logs=
for folder in ${TMPDIR:+"$TMPDIR"} /tmp /var/tmp /dev/shm; do
    logs=$(mktemp -d "$folder/cinhost-memcheck-XXXXXX" 2>/dev/null) && break
    logs=
done
[ -n "$logs" ] || { echo "memcheck: no folder this user can write for the logs" >&2; exit 99; }
[ "$folder" = "${TMPDIR:-/tmp}" ] || export TMPDIR="$folder"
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
