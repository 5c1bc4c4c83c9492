#!/usr/bin/env bash
# Cross-builds the libraries the Windows build needs that Debian ships only
# for Linux: GoogleTest (from /usr/src/googletest) and RE2 (from Debian's
# source package), installed into one prefix inside the build tree.
#   scripts/windows-deps.sh <deps dir>    (default: build-win/deps)
# Safe to run again: finished parts are skipped. The machine's own apt set-up
# is left alone: the source package is fetched through a private apt
# configuration kept under <deps dir>/apt.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=$(mkdir -p "${1:-$here/build-win/deps}" && cd "${1:-$here/build-win/deps}" && pwd)
prefix="$deps/prefix"
toolchain="$here/cmake/mingw-w64.cmake"
jobs=${LUMO_JOBS:-2}
mkdir -p "$prefix"

cross_cmake() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
}

# GoogleTest (gtest and gmock), static.
if [ ! -f "$deps/.gtest-done" ]; then
  echo "windows-deps: building GoogleTest"
  cross_cmake -S /usr/src/googletest -B "$deps/gtest-build" \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_force_shared_crt=OFF >/dev/null
  cmake --build "$deps/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
  touch "$deps/.gtest-done"
fi

# RE2 from Debian's source package, the version installed for Linux.
if [ ! -f "$deps/.re2-done" ]; then
  echo "windows-deps: fetching and building RE2"
  apt_dir="$deps/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
  # Source lines only, for the suites the machine's binaries come from.
  cat >"$apt_dir/sources.list" <<'SRC'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
SRC
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
  )
  apt-get "${apt_opts[@]}" -q update >/dev/null
  version=$(dpkg-query -W -f='${source:Version}' libre2-dev 2>/dev/null || true)
  rm -rf "$deps/re2-src"
  mkdir -p "$deps/re2-src"
  (cd "$deps/re2-src" && apt-get "${apt_opts[@]}" -q source "re2${version:+=$version}" >/dev/null)
  src=$(find "$deps/re2-src" -mindepth 1 -maxdepth 1 -type d -name 're2-*' | head -n 1)
  [ -n "$src" ] || { echo "windows-deps: RE2 source not unpacked" >&2; exit 1; }
  # Debian strips three generated tables; the package's own scripts make
  # them again from Perl and the Unicode data files.
  (
    cd "$src/re2"
    perl make_perl_groups.pl >perl_groups.cc
    python3 make_unicode_groups.py >unicode_groups.cc
    python3 make_unicode_casefold.py >unicode_casefold.cc
  )
  cross_cmake -S "$src" -B "$deps/re2-build" -DRE2_BUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$deps/re2-build" -j "$jobs" >/dev/null
  cmake --install "$deps/re2-build" >/dev/null
  touch "$deps/.re2-done"
fi
echo "windows-deps: ready in $prefix"
