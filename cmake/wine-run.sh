#!/bin/sh
# Runs a Windows program under 32-bit Wine, with the Wine prefix in the
# build folder (WINEPREFIX if set, else wine-prefix/ beside the program's
# bin/ folder), made on first use. Wine's own chatter and the Mono and Gecko
# installers are turned off; no display is needed.
set -eu
program=$1
if [ -z "${WINEPREFIX:-}" ]; then
    bin=$(cd "$(dirname "$program")" && pwd)
    WINEPREFIX=$(dirname "$bin")/wine-prefix
fi
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.initialised" ]; then
    mkdir -p "$WINEPREFIX"
    # One process makes the prefix; parallel tests wait for it. Wine's
    # background processes get no output of ours to hold open.
    flock "$WINEPREFIX" sh -c '[ -f "$WINEPREFIX/.initialised" ] ||
        { wineboot --init </dev/null >/dev/null 2>&1 && touch "$WINEPREFIX/.initialised"; }'
fi
exec wine "$@"
