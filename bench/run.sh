#!/usr/bin/env bash
# Builds a Release lumoServer and measures it beside nginx in the same run.
# Prints one table and writes bench/out/results.json. Not part of the tests.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# g++ 12 at -O3 reports false overlaps and uninitialized reads inside
# std::string (GCC bugs 105329, 105651): keep them as warnings here.
BUILD_TYPE=Release BUILD_DIR="$here/build-release" "$here/scripts/setup.sh" -DLUMO_BUILD_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=maybe-uninitialized"
exec python3 "$here/bench/bench.py" --binary "$here/build-release/src/cmd/lumoServer/lumoServer" \
  --out "$here/bench/out" "$@"
