#!/usr/bin/env bash
# Builds lumoServer and runs it on the bundled example site (example/output),
# with example/ as the working directory. Extra arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_TYPE=Release BUILD_DIR="$here/build-release" "$here/scripts/setup.sh" -DLUMO_BUILD_TESTS=OFF
cd "$here/example"
exec "$here/build-release/src/cmd/lumoServer/lumoServer" "$@"
