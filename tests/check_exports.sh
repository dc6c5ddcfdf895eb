#!/bin/sh
# The module exports exactly the three entry points and imports exactly the
# eight host services among its own symbols.
#   check_exports.sh MODULE
# An ELF shared object is read with nm: every symbol that its dynamic
# symbol table defines counts, whatever its name, so that a mangled C++ name
# leaked for want of hidden visibility fails the check. A Windows DLL is
# read with the MinGW objdump and windres (OBJDUMP and WINDRES override
# them): its export table holds the three undecorated names, the eight
# services are imported by name from hostkernel.dll, it needs no DLL but the
# system's (static runtime), and its version information describes the module.
set -eu
export LC_ALL=C
module=$1
expected="fltInfo fltLoad fltSave "
want="hostFileClose hostFileOpen hostFileRead hostFileSeek hostFileWrite hostMemAlloc hostMemFill hostMemFree "

if [ "$(head -c 2 "$module")" != "MZ" ]; then
    defined=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
    imported=$(nm -D --undefined-only "$module" | awk '{print $2}' | grep '^host' | sort | tr '\n' ' ')
else
    objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
    windres=${WINDRES:-i686-w64-mingw32-windres}
    table=$("$objdump" -p "$module")
    defined=$(printf '%s\n' "$table" | awk '
        /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
        names && /^\t\[/ { print $3; next }
        names { exit }' | sort | tr '\n' ' ')
    imported=$(printf '%s\n' "$table" | awk '
        /^\tDLL Name: / { dll = $3; next }
        /^$/ { dll = "" }
        dll == "hostkernel.dll" && /^\t[0-9a-f]+\t/ { print $3 }' | sort | tr '\n' ' ')
    dlls=$(printf '%s\n' "$table" | awk '/^\tDLL Name: / { print $3 }' | sort | tr '\n' ' ')
    if [ "$dlls" != "KERNEL32.dll hostkernel.dll msvcrt.dll " ]; then
        echo "DLLs imported: got '$dlls', want 'KERNEL32.dll hostkernel.dll msvcrt.dll '"; exit 1
    fi
    description=$("$windres" -i "$module" -O rc | sed -n 's/^ *VALUE "FileDescription", "\(.*\)"$/\1/p')
    if [ "$description" != "CIN filter (Win32)" ]; then
        echo "FileDescription: got '$description', want 'CIN filter (Win32)'"; exit 1
    fi
fi

if [ "$defined" != "$expected" ]; then
    echo "exports: got '$defined', want '$expected'"; exit 1
fi
if [ "$imported" != "$want" ]; then
    echo "imports: got '$imported', want '$want'"; exit 1
fi
echo "exports and imports as expected"
