#!/bin/sh
# The module exports exactly the three entry points and imports exactly the
# eight host services among its own symbols.
set -eu
module=$1
defined=$(nm -D --defined-only "$module" | awk '{print $3}' | grep -v '^_' | sort | tr '\n' ' ')
expected="fltInfo fltLoad fltSave "
if [ "$defined" != "$expected" ]; then
    echo "exports: got '$defined', want '$expected'"; exit 1
fi
imported=$(nm -D --undefined-only "$module" | awk '{print $2}' | grep '^host' | sort | tr '\n' ' ')
want="hostFileClose hostFileOpen hostFileRead hostFileSeek hostFileWrite hostMemAlloc hostMemFill hostMemFree "
if [ "$imported" != "$want" ]; then
    echo "imports: got '$imported', want '$want'"; exit 1
fi
echo "exports and imports as expected"
