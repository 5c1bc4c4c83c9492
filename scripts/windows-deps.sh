#!/usr/bin/env bash
# Cross-builds the libraries the Windows build needs that Debian ships only
# for Linux: GoogleTest (from /usr/src/googletest) and RE2 (from Debian's
# source package), installed into one prefix inside the build tree.
#   scripts/windows-deps.sh <deps dir>    (default: build-win/deps)
# Safe to run again: finished parts are skipped. The machine's own apt set-up
# is left alone: the source package is fetched through a private apt
# configuration kept under <deps dir>/apt.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=$(mkdir -p "${1:-$here/build-win/deps}" && cd "${1:-$here/build-win/deps}" && pwd)
prefix="$deps/prefix"
toolchain="$here/cmake/mingw-w64.cmake"
jobs=${LUMO_JOBS:-2}
mkdir -p "$prefix"

cross_cmake() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
}

# GoogleTest (gtest and gmock), static.
if [ ! -f "$deps/.gtest-done" ]; then
  echo "windows-deps: building GoogleTest"
  cross_cmake -S /usr/src/googletest -B "$deps/gtest-build" \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_force_shared_crt=OFF >/dev/null
  cmake --build "$deps/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
  touch "$deps/.gtest-done"
fi

# RE2 from Debian's source package, the version installed for Linux.
if [ ! -f "$deps/.re2-done" ]; then
  echo "windows-deps: fetching and building RE2"
  apt_dir="$deps/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
  # Source entries only, made from the machine's own apt sources (their
  # mirrors, keys and options) that the installed libre2-dev comes from; the
  # machine's apt configuration (a proxy, say) applies as it is.
  python3 - "$apt_dir/parts/machine.sources" <<'PY'
import glob, re, subprocess, sys
policy = subprocess.run(["apt-cache", "policy", "libre2-dev"], capture_output=True, text=True,
                        check=True).stdout
uris = {m.rstrip("/") for m in re.findall(r"^\s+\d+\s+(\S+://\S+)\s", policy, re.M)}
out = []
one_line = glob.glob("/etc/apt/sources.list") + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
# One-line options under their deb822 names.
names = {"signed-by": "Signed-By", "arch": "Architectures", "trusted": "Trusted",
         "lang": "Languages", "target": "Targets"}
for path in one_line:
    for line in open(path):
        m = re.match(r"^\s*deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
        if not m or m.group(2).rstrip("/") not in uris:
            continue
        stanza = f"Types: deb-src\nURIs: {m.group(2)}\nSuites: {m.group(3)}\n"
        if m.group(4).strip():
            stanza += f"Components: {m.group(4).strip()}\n"
        for opt in (m.group(1) or "").split():
            k, _, v = opt.partition("=")
            if k in names:
                stanza += f"{names[k]}: {v}\n"
        out.append(stanza)
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(path).read()):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = (k.strip(), v.strip())
        types = fields.get("types", ("", ""))[1].split()
        enabled = fields.get("enabled", ("", "yes"))[1].lower() != "no"
        stanza_uris = {u.rstrip("/") for u in fields.get("uris", ("", ""))[1].split()}
        if "deb" in types and enabled and stanza_uris & uris:
            fields["types"] = ("Types", "deb-src")
            out.append("".join(f"{k}: {v}\n" for k, v in fields.values()))
if not out:
    sys.exit("windows-deps: no apt source of this machine carries libre2-dev")
open(sys.argv[1], "w").write("\n".join(out))
PY
  : >"$apt_dir/sources.list"
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
  )
  apt-get "${apt_opts[@]}" -q update >/dev/null
  version=$(dpkg-query -W -f='${source:Version}' libre2-dev 2>/dev/null || true)
  rm -rf "$deps/re2-src"
  mkdir -p "$deps/re2-src"
  (cd "$deps/re2-src" && apt-get "${apt_opts[@]}" -q source "re2${version:+=$version}" >/dev/null)
  src=$(find "$deps/re2-src" -mindepth 1 -maxdepth 1 -type d -name 're2-*' | head -n 1)
  [ -n "$src" ] || { echo "windows-deps: RE2 source not unpacked" >&2; exit 1; }
  # Debian strips three generated tables; the package's own scripts make
  # them again from Perl and the Unicode data files.
  (
    cd "$src/re2"
    perl make_perl_groups.pl >perl_groups.cc
    python3 make_unicode_groups.py >unicode_groups.cc
    python3 make_unicode_casefold.py >unicode_casefold.cc
  )
  cross_cmake -S "$src" -B "$deps/re2-build" -DRE2_BUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$deps/re2-build" -j "$jobs" >/dev/null
  cmake --install "$deps/re2-build" >/dev/null
  touch "$deps/.re2-done"
fi
echo "windows-deps: ready in $prefix"
