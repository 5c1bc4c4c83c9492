#!/usr/bin/env bash
# Polling figures (bench/poll.py) in a private network namespace: below a
# bindfs mount, with LUMO_POLL, past a lowered inotify watch limit, and idle
# on 20,000 files. Needs bindfs and fuse3. Writes bench/out/poll.json.
#   bench/poll.sh [--binary PATH] [--writes N] [--idle-seconds S]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary="$here/build-release/src/cmd/lumoServer/lumoServer"
[[ -x $binary ]] || binary="$here/build/src/cmd/lumoServer/lumoServer"
exec "$here/scripts/private-net.sh" python3 "$here/bench/poll.py" --binary "$binary" \
  --out "$here/bench/out" "$@"
