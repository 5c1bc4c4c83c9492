#!/usr/bin/env bash
# Installs the Debian packages that scripts/test.sh needs beyond the build
# (scripts/setup.sh). Safe to run again: installed packages are skipped.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  libgtest-dev libgmock-dev
  chromium            # the live-reload tests in a headless browser
  python3 iproute2    # the Windows end-to-end check; `ip` inside private network namespaces
  clang-16 libclang-rt-16-dev lld-16  # the fuzz build: clang 14 lacks std::source_location
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev  # the Windows build (windows-test.sh)
  unicode-data python3-six  # RE2's table generators, run by the Windows build: the data and a module they import
  bindfs fuse3        # a folder that sends no change events: a FUSE mount over a scratch site
  file lintian groff-base  # the package: CPack finds the binary with file, dpkg-dev computes Depends
)
"$here/scripts/apt-install.sh" "${packages[@]}"
