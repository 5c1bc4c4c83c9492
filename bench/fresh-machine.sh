#!/usr/bin/env bash
# Tries the README's two commands as a new user would: in a throw-away copy
# of a minimal Debian bookworm (debootstrap --variant=minbase, made once into
# a cache folder from the mirror this machine's apt uses), in a clean clone of
# this checkout's HEAD, as root, with no stdin and a bare environment. A
# change to the install scripts (scripts/setup*.sh, apt-install.sh,
# windows-deps.sh) is checked this way before it lands: this machine's image
# has packages a new user's machine lacks.
#   bench/fresh-machine.sh [test|run|both]   (default both; run as root)
# test: ./scripts/test.sh must pass every stage. run: ./scripts/run.sh must
# serve the example site on 127.0.0.1:7010 (so nothing else may hold that port
# meanwhile; the try takes the machine's network namespace).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
what=${1:-both}
cache=${FRESH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumo-fresh-bookworm}
limit=${FRESH_TIMEOUT:-5400}

[[ $(id -u) -eq 0 ]] || { echo "run as root (debootstrap, chroot, mounts)" >&2; exit 2; }
command -v debootstrap >/dev/null || apt-get install -y -q debootstrap >/dev/null

mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
mirror=${mirror:-$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null)}
mirror=${mirror:-http://deb.debian.org/debian}
if [[ ! -f $cache/.done ]]; then
  rm -rf "$cache"
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$cache" "$mirror" >"$cache.log" 2>&1 ||
    { echo "debootstrap failed: $(tail -n 3 "$cache.log")" >&2; exit 1; }
  touch "$cache/.done"
fi

# The run check: start the server, fetch / with bash's own /dev/tcp (a
# minimal system has no curl), then stop it.
read -r -d '' runCheck <<'EOF'
start=$SECONDS
./scripts/run.sh >/tmp/run.log 2>&1 &
served=1
for _ in $(seq 1500); do
  if exec 3<>/dev/tcp/127.0.0.1/7010 2>/dev/null; then
    printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:7010\r\nConnection: close\r\n\r\n' >&3
    head -c 300 <&3
    exec 3>&-
    echo
    echo "=== run: served after $((SECONDS - start)) s"
    served=0
    break
  fi
  sleep 1
done
[[ $served -eq 0 ]] || { echo "=== run: nothing served"; tail -n 30 /tmp/run.log; }
kill %1 2>/dev/null
pkill -TERM -x lumoServer 2>/dev/null
sleep 1
exit $served
EOF

try() {  # try NAME COMMAND
  local name=$1 cmd=$2 root rc start=$SECONDS
  root=$(mktemp -d)
  cp -a "$cache/." "$root/"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
  git clone -q "$here" "$root/project"
  local m
  for m in proc sys dev dev/pts; do mount --bind "/$m" "$root/$m"; done
  timeout "$limit" chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -lc "cd /project && $cmd" </dev/null 2>&1 | tee "$here/build-fresh/$name.log" |
    grep -E '^=== |^all stages|^FAILED'
  rc=${PIPESTATUS[0]}
  for m in dev/pts dev sys proc; do umount "$root/$m" 2>/dev/null || umount -l "$root/$m"; done
  rm -rf "$root"
  echo "--- $name: exit status $rc after $((SECONDS - start)) s (log: build-fresh/$name.log)"
  return "$rc"
}

mkdir -p "$here/build-fresh"
rc=0
if [[ $what == run || $what == both ]]; then try run "$runCheck" || rc=1; fi
if [[ $what == test || $what == both ]]; then try test ./scripts/test.sh || rc=1; fi
exit "$rc"
