#!/usr/bin/env bash
# Installs the Debian packages that building and running lumoServer need, then
# configures and builds. Safe to run again: installed packages are skipped.
# The tools only the tests use (Chromium, sanitizer and fuzzing compilers,
# the Windows cross-build, the package checks) come from scripts/setup-test.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libre2-dev libxxhash-dev
  xdg-utils  # the program opens the browser with xdg-open
)
# GoogleTest, unless the build leaves the tests out.
[[ " $* " == *" -DLUMO_BUILD_TESTS=OFF "* ]] || packages+=(libgtest-dev libgmock-dev)
"$here/scripts/apt-install.sh" "${packages[@]}"

[[ -z ${SETUP_NO_BUILD:-} ]] || exit 0  # the packages only
build=${BUILD_DIR:-"$here/build"}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build"
