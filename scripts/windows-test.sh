#!/usr/bin/env bash
# Cross-builds lumoServer.exe and its Windows tests with MinGW-w64 into
# build-win, runs the tests under wine through CTest, then the end-to-end
# check of the .exe, and makes the zip users download
# (build-win/lumoServer-<version>-win64.zip). Works unattended (CI=true, no stdin). Everything it makes
# stays in build-win (the dependencies, the wine prefix).
#   windows-test.sh            all of it
#   windows-test.sh --build    the dependencies and the build only
#   windows-test.sh --test     the tests, the end-to-end check and the zip of a finished build
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${WIN_BUILD_DIR:-"$here/build-win"}

# windows-test.sh --under-wine BUILD: the tests and the end-to-end check of a
# finished build (the step below runs it in a private network namespace).
if [[ ${1:-} == --under-wine ]]; then
  build=$2
  # One persistent wine server for the whole run, warmed up first: otherwise
  # every test pays the start-up and CTest can hang on a pipe the server holds.
  export WINEPREFIX="$build/wine" WINEDEBUG=-all
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$WINEPREFIX"  # wineserver starts in the prefix; it fails when there is none yet
  # Debian's wine names its server folder (/tmp/wine-XXXXXX) in the prefix and
  # refuses it when another user made it (a build tree that changed hands):
  # such a name is forgotten, and wine makes a folder of its own.
  if [[ -f $WINEPREFIX/wineserver ]]; then
    server_dir=/tmp/$(cat "$WINEPREFIX/wineserver")
    [[ ! -e $server_dir || -O $server_dir ]] || rm -f "$WINEPREFIX/wineserver"
  fi
  wineserver -p >/dev/null 2>&1
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wine cmd /c exit >/dev/null 2>&1
  (cd "$build" && ctest --output-on-failure --timeout 300 -j2 </dev/null)
  python3 "$here/scripts/windows-e2e.py" "$build/src/cmd/lumoServer/lumoServer.exe" </dev/null
  exit 0
fi

mode=${1:-all}
for tool in wine wineserver x86_64-w64-mingw32-g++-posix python3; do
  command -v "$tool" >/dev/null || {
    echo "windows-test: $tool not found; run scripts/setup-test.sh" >&2
    exit 1
  }
done

if [[ $mode != --test ]]; then
  "$here/scripts/windows-deps.sh" "$build/deps"
  # Line tables only: full debug information doubles the compile time of the
  # coroutine-heavy files, and the zip's program is stripped anyway.
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DLUMO_WIN_DEPS="$build/deps/prefix"
  cmake --build "$build"
fi
[[ $mode != --build ]] || exit 0

# The reader of the machine's apt sources (windows-deps.sh) over its cases:
# a machine's sources rarely show most of the shapes it reads.
"$here/scripts/windows-deps.sh" --self-test

# Under wine, in a private network namespace: the .exe always listens on
# 127.0.0.1:7010, and the wine server, which opens the program's sockets,
# must start inside it too.
"$here/scripts/private-net.sh" "$here/scripts/windows-test.sh" --under-wine "$build"

# The zip: the program and the README in one folder, nothing else.
rm -f "$build"/lumoServer-*-win64.zip
(cd "$build" && cpack -G ZIP >/dev/null)
python3 - "$build" <<'PY'
import glob, sys, zipfile
zips = glob.glob(sys.argv[1] + "/lumoServer-*-win64.zip")
assert len(zips) == 1, f"cpack made {zips}"
top = zips[0].rsplit("/", 1)[1][:-4]
names = sorted(n for n in zipfile.ZipFile(zips[0]).namelist() if not n.endswith("/"))
want = [f"{top}/README.md", f"{top}/lumoServer.exe"]
assert names == want, f"{zips[0]} holds {names}, not {want}"
print(f"windows-test: {zips[0].rsplit('/', 1)[1]} holds {', '.join(want)}")
PY
echo "windows-test: passed"
