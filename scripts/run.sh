#!/usr/bin/env bash
# Builds lumoServer and runs it on the bundled example site (example/output),
# with example/ as the working directory. Extra arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_TYPE=Release BUILD_DIR="$here/build-release" "$here/scripts/setup.sh" -DLUMO_BUILD_TESTS=OFF
cd "$here/example"
# The program's own console shows only warnings by default: say where it
# serves before it starts.
echo "lumoServer: serving http://127.0.0.1:7010/ (press Ctrl+C to stop)"
exec "$here/build-release/src/cmd/lumoServer/lumoServer" "$@"
