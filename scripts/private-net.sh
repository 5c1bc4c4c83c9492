#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up (an
# unprivileged user namespace holds it, as `unshare -rn` makes them). The
# program always listens on 127.0.0.1:7010: there it neither meets a server
# left running on the machine nor another test run. Where namespaces are not
# available the command runs in the shared namespace, and says so.
#   scripts/private-net.sh COMMAND [ARG...]
set -euo pipefail
(($#)) || { echo "usage: private-net.sh COMMAND [ARG...]" >&2; exit 2; }
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "NOTE: no private network namespace here; $1 runs in the shared one, where 127.0.0.1:7010 must be free" >&2
exec "$@"
