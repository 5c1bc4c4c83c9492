#!/usr/bin/env bash
# Builds the Debian package and checks it as
# a user's machine would see it: its control fields and where its files land,
# lintian, the manual page, the program unpacked from it (its version text, a
# scratch site served with a reload after a write), and `cmake --install`
# giving the same files. Works unattended; the serving check runs inside a
# private network namespace (the program always listens on 127.0.0.1:7010).
#   scripts/package-test.sh [build dir]
# The package is made from the build in that directory (build-pkg by default).
# A directory that holds no build yet gets a Release build without tests; an
# existing one is packaged as it stands, so the test command reuses the build
# its first stage made rather than compiling the program a second time (the
# package's binary is stripped either way).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$here/build-pkg"}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "package-test: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(lumoServer VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || fail "no project(VERSION) in CMakeLists.txt"
arch=$(dpkg --print-architecture)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build"
rm -f "$build"/lumoserver_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/lumoserver_${version}_${arch}.deb"
[ -f "$deb" ] || fail "cpack made no $(basename "$deb")"
echo "package-test: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# Control fields.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = lumoserver ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
[ "$(field Section)" = web ] || fail "Section is $(field Section)"
field Depends | grep -q '^libc6 (>= ' || fail "Depends lacks libc6 from the binary: $(field Depends)"
[ "$(field Description | wc -l)" -gt 2 ] || fail "no long description"
dpkg-deb --field "$deb"

# Where the files land: exactly these, nothing else.
expected="./usr/bin/lumoServer
./usr/share/doc/lumoserver/README.md
./usr/share/doc/lumoserver/changelog.gz
./usr/share/doc/lumoserver/copyright
./usr/share/lumoserver/jquery.wsReload.js
./usr/share/man/man1/lumoServer.1.gz"
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = "$expected" ] || fail "the package holds:
$files
expected:
$expected"
dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ && $2 != "root/root" {bad=1} END {exit bad}' ||
  fail "files not owned by root"
dpkg-deb --contents "$deb" | awk '$6 == "./usr/bin/lumoServer" && $1 != "-rwxr-xr-x" {exit 1}' ||
  fail "the program is not mode 755"

# lintian: no errors; warnings are printed.
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian found errors"

# Unpacked as dpkg would install it.
root="$scratch/root"
dpkg -x "$deb" "$root"
cmp -s "$root/usr/share/lumoserver/jquery.wsReload.js" "$here/example/output/app/js/jquery.wsReload.js" ||
  fail "the installed reload client differs from example/output/app/js/jquery.wsReload.js"
cmp -s "$root/usr/share/doc/lumoserver/README.md" "$here/README.md" || fail "README.md differs"
manlog="$scratch/groff.txt"
zcat "$root/usr/share/man/man1/lumoServer.1.gz" | groff -man -ww -z 2>"$manlog" || fail "groff failed"
[ ! -s "$manlog" ] || fail "groff warns about the manual page: $(cat "$manlog")"
zcat "$root/usr/share/man/man1/lumoServer.1.gz" | grep -q "^\.TH LUMOSERVER 1 .*\"lumoServer $version\"" ||
  fail "the manual page does not carry version $version"
printf '\nlumoServer  - Version  %s \n\n' "$version" >"$scratch/version.expected"
"$root/usr/bin/lumoServer" -v >"$scratch/version.out"
cmp "$scratch/version.expected" "$scratch/version.out" || fail "-v text: $(od -c "$scratch/version.out")"
"$here/scripts/private-net.sh" python3 "$here/scripts/serve-check.py" "$root/usr/bin/lumoServer" </dev/null

# `cmake --install` into a scratch prefix: the same files.
cmake --install "$build" --prefix "$scratch/prefix/usr" >/dev/null
installed=$(cd "$scratch/prefix" && find . ! -type d | sort)
[ "$installed" = "$expected" ] || fail "cmake --install gives:
$installed
expected:
$expected"
"$scratch/prefix/usr/bin/lumoServer" -v | cmp -s "$scratch/version.expected" - ||
  fail "the installed program's -v text differs"
echo "package-test: passed"
