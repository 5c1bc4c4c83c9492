#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the example need, then
# configures and builds. Safe to run again: installed packages are skipped.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev clang-16 libclang-rt-16-dev  # the fuzz build: clang 14 lacks std::source_location
  python3 curl procps chromium xdg-utils nginx-light wrk
  g++-mingw-w64-x86-64-posix wine wine64 unicode-data dpkg-dev  # the Windows build (windows-test.sh)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build=${BUILD_DIR:-"$here/build"}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build"
