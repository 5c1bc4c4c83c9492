#!/usr/bin/env bash
# The built-in reload client in Chromium, Firefox and WebKitGTK: the place
# kept across reloads, the first change outlined, a missing page's loads and
# the console lines, as a table of engine x check. Not part of the tests.
# Options go to bench/engines.py (--engines chromium,firefox,webkit, --only
# place,change,missing,console,leave,inplace, --binary PATH); see bench/README.md.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
missing=()
for tool in chromium:chromium firefox-esr:firefox-esr WebKitWebDriver:webkit2gtk-driver \
  xvfb-run:xvfb xauth:xauth; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
binary="$here/build-release/src/cmd/lumoServer/lumoServer"
if [[ " $* " != *" --binary "* ]]; then
  BUILD_TYPE=Release BUILD_DIR="$here/build-release" "$here/scripts/setup.sh" \
    -DLUMO_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=
  set -- --binary "$binary" "$@"
fi
# The program always listens on 127.0.0.1:7010: a private network namespace
# keeps this run apart from any other. MiniBrowser (WebKitGTK) needs a
# display: Xvfb's, inside the namespace too.
exec unshare -rn sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x1024x24" python3 "$@"' \
  sh "$here/bench/engines.py" "$@"
