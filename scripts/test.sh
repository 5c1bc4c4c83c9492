#!/usr/bin/env bash
# Builds everything and runs every test. Works unattended (CI=true, no stdin).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build"
BUILD_DIR="$build" "$here/scripts/setup.sh"
cd "$build"
ctest --output-on-failure --timeout 300 -j2 </dev/null
# The Windows .exe cross-built and tested under wine (fails when wine is missing).
"$here/scripts/windows-test.sh"
