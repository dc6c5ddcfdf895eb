#!/bin/sh
# scripts/install-deps.sh against a package database of its own: fake
# dpkg-query, dpkg and apt-get first on PATH answer from a list of installed
# packages (name and architecture, as dpkg-query matches them) and record
# what would be installed. A name without an architecture must count only
# when the machine's own architecture (amd64 here) or "all" has it.
#   install_deps_test.sh SCRIPT
set -eu
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# dpkg-query -W -f=FORMAT NAME: a bare name matches every architecture's
# package of that name, NAME:ARCH only that one (an "all" package not).
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
format=${2#-f=}
name=$3
found=1
while read -r package arch; do
    case $name in
    *:*) [ "$name" = "$package:$arch" ] || continue ;;
    *) [ "$name" = "$package" ] || continue ;;
    esac
    line=$(printf '%s' "$format" | sed "s/\${Architecture}/$arch/; s/\${Status}/install ok installed/")
    printf "$line"
    found=0
done <"$FAKE_INSTALLED"
[ $found -eq 0 ] || echo "dpkg-query: no packages found matching $name" >&2
exit $found
EOF
cat >"$work/bin/dpkg" <<'EOF'
#!/bin/sh
case $1 in
--print-architecture) echo amd64 ;;
--print-foreign-architectures) echo i386 ;;
esac
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
[ "$3" = install ] && shift 6 && echo "$*" >>"$FAKE_APT_LOG"
exit 0
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

failures=0
# installed packages (name arch, comma-separated) | extra arguments | what apt-get must be asked for
check() {
    printf '%s\n' "$1" | tr ',' '\n' >"$work/installed"
    : >"$work/apt.log"
    # shellcheck disable=SC2086
    FAKE_INSTALLED=$work/installed FAKE_APT_LOG=$work/apt.log PATH="$work/bin:$PATH" \
        bash "$script" $2 >"$work/out.log" 2>&1 || { cat "$work/out.log"; failures=$((failures + 1)); return; }
    got=$(cat "$work/apt.log")
    if [ "$got" != "$3" ]; then
        echo "installed '$1', arguments '$2': asked apt-get for '$got', want '$3'"
        failures=$((failures + 1))
    fi
}
# The build set: debian/control's Build-Depends (libisal-dev [amd64] on
# this amd64 machine) with g++ and the DejaVu face.
common="cmake amd64,ninja-build amd64,g++ amd64,zlib1g-dev amd64,libdeflate-dev amd64,libcairo2-dev amd64,libxxhash-dev amd64,fonts-dejavu-core all"
build="$common,libisal-dev amd64"
check "$build,libpng-dev i386" "" "libpng-dev"
check "$build,libpng-dev amd64,libpng-dev i386" "" ""
check "$build,libpng-dev amd64" "libpng-dev:i386" "libpng-dev:i386"
check "$build,libpng-dev amd64,wine32 i386,parallel all" "wine32:i386 parallel" ""
check "$build,libpng-dev amd64,parallel i386" "parallel" "parallel"
check "$common,libpng-dev amd64" "" "libisal-dev"
[ $failures -eq 0 ] || exit 1
echo "install-deps.sh asks for the native architecture where a name carries none"
