#!/usr/bin/env bash
# Builds a Release lumoServer and measures it beside nginx in the same run.
# Prints one table and writes bench/out/results.json. Not part of the tests.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The benchmark's own tools: nginx to compare with, wrk and curl for the
# load, pgrep (procps) for the server's processes, chromium for the page rows,
# stress-ng for the disk writer beside careful saves.
"$here/scripts/apt-install.sh" python3 curl procps nginx-light wrk chromium stress-ng
BUILD_TYPE=Release BUILD_DIR="$here/build-release" "$here/scripts/setup.sh" -DLUMO_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=
exec python3 "$here/bench/bench.py" --binary "$here/build-release/src/cmd/lumoServer/lumoServer" \
  --out "$here/bench/out" "$@"
