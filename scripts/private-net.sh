#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up (an
# unprivileged user namespace holds it). The program always listens on
# 127.0.0.1:7010: there it neither meets a server left running on the machine
# nor another test run. Where namespaces are not available the command runs
# in the shared namespace, and says so.
#   scripts/private-net.sh COMMAND [ARG...]
# The command runs as the caller, with the same uid inside as outside, not as
# root (`unshare -rn`): wine keeps its server folder in /tmp under the uid it
# sees (/tmp/.wine-UID) and refuses one another user made, so with every
# caller root inside, all would share /tmp/.wine-0. The namespace's
# capabilities are kept only to bring loopback up, then dropped (a caller who
# is root keeps root's, as outside).
set -euo pipefail
(($#)) || { echo "usage: private-net.sh COMMAND [ARG...]" >&2; exit 2; }
as_caller=(unshare --map-current-user --keep-caps -n)
drop=""
if setpriv --ambient-caps -all true 2>/dev/null; then drop="setpriv --ambient-caps -all"; fi
if "${as_caller[@]}" ip link set lo up 2>/dev/null; then
  exec "${as_caller[@]}" sh -c "ip link set lo up && exec $drop \"\$@\"" sh "$@"
fi
# An unshare without those options (util-linux before 2.38): root inside.
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "NOTE: no private network namespace here; $1 runs in the shared one, where 127.0.0.1:7010 must be free" >&2
exec "$@"
