#!/usr/bin/env bash
# Cross-builds the libraries the Windows build needs that Debian ships only
# for Linux: GoogleTest (from /usr/src/googletest) and RE2 (from Debian's
# source package), installed into one prefix inside the build tree.
#   scripts/windows-deps.sh <deps dir>    (default: build-win/deps)
#   scripts/windows-deps.sh --self-test   the apt source reader's cases
# Safe to run again: finished parts are skipped. The source package is fetched
# through a private apt configuration kept under <deps dir>/apt; of the
# machine's own apt set-up only the package lists are touched, updated when
# they name no source of libre2-dev (an image whose lists were cleaned).
set -euo pipefail

# The machine's apt sources that carry libre2-dev (those apt-cache policy
# names) as source entries, written into the directory given: one-line
# entries stay one-line with their [options] as written, deb822 stanzas keep
# every other field (continued ones too) as written. Exits 3 when the package
# lists name no source of the package.
read -r -d '' sources_py <<'PY' || true
import os, re, shlex, subprocess, sys
from urllib.parse import unquote

NO_SOURCE = 3
FALSE = {"no", "false", "without", "off", "disable", "0"}  # what apt reads as false


def words(text):
    """Whitespace-separated words as apt splits them: "..." and [...] hold spaces."""
    out, i, n = [], 0, len(text)
    while True:
        while i < n and text[i].isspace():
            i += 1
        if i == n:
            return out
        start = i
        while i < n and not text[i].isspace():
            if text[i] in '"[':
                close = text.find('"' if text[i] == '"' else "]", i + 1)
                if close < 0:
                    raise ValueError(f"unclosed {text[i]} in {text!r}")
                i = close
            i += 1
        out.append(text[start:i])


def uri_key(uri):
    """A URI as apt-cache policy shows it: no quotes, user, password or last slash,
    and file:/x for file:///x."""
    uri = unquote(uri.replace('"', ""))
    scheme, colon, rest = uri.partition(":")
    if not colon:
        return uri.rstrip("/")
    scheme, host = scheme.lower(), ""
    if rest.startswith("//"):
        auth, slash, path = rest[2:].partition("/")
        host, rest = auth.rpartition("@")[2].lower(), slash + path
    return (f"{scheme}://{host}{rest}" if host else f"{scheme}:{rest}").rstrip("/")


def policy_uris(policy):
    """The sources apt-cache policy lists (not the dpkg status file)."""
    return {uri_key(u) for u in re.findall(r"^\s+-?\d+\s+(\S+)", policy, re.M)
            if ":" in u and not u.startswith("/")}


def usable(uri, wanted, notes):
    if uri.lower().startswith("cdrom:"):  # it needs the disc mounted and apt-cdrom's records
        notes.append(f"{uri} left out: no source packages from a disc")
        return False
    return uri_key(uri) in wanted


def one_line(text, wanted, notes):
    """The deb entries of a one-line file from the wanted sources, as deb-src lines."""
    out = []
    for line in text.splitlines():
        m = re.match(r"(\S+)\s+(.*)", line.split("#", 1)[0].strip())
        if not m or m.group(1) != "deb":
            continue
        rest, opts = m.group(2), ""
        if rest.startswith("["):  # the options end at the first ] outside quotes
            quoted = False
            for i, c in enumerate(rest):
                if c == '"':
                    quoted = not quoted
                elif c == "]" and not quoted:
                    opts, rest = rest[:i + 1] + " ", rest[i + 1:]
                    break
            else:
                raise ValueError(f"no ] closing the options of {line!r}")
        w = words(rest)
        if len(w) >= 2 and usable(w[0], wanted, notes):
            out.append(f"deb-src {opts}{' '.join(w)}\n")
    return "".join(out)


def stanzas(text):
    """The stanzas of a deb822 file, each a list of [name, its lines]; no comments."""
    out, fields = [], []
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                out.append(fields)
            fields = []
        elif line[0] in " \t":
            if not fields:
                raise ValueError(f"continuation line {line!r} before any field")
            fields[-1][1].append(line)
        else:
            name, colon, _ = line.partition(":")
            if not colon:
                raise ValueError(f"no field in line {line!r}")
            fields.append([name.strip(), [line]])
    if fields:
        out.append(fields)
    return out


def value(lines):
    return " ".join([lines[0].partition(":")[2]] + lines[1:])


def deb822(text, wanted, notes):
    """The enabled deb stanzas from the wanted sources, as deb-src stanzas."""
    out = []
    for fields in stanzas(text):
        got = {name.lower(): lines for name, lines in fields}
        if "deb" not in words(value(got.get("types", ["Types:"]))):
            continue
        if value(got.get("enabled", ["Enabled: yes"])).strip().lower() in FALSE:
            continue
        uris = [u for u in words(value(got.get("uris", ["URIs:"]))) if usable(u, wanted, notes)]
        if not uris:
            continue
        kept = []
        for name, lines in fields:
            if name.lower() == "types":
                kept.append("Types: deb-src")
            elif name.lower() == "uris":
                kept.append("URIs: " + " ".join(uris))
            elif name.lower() != "enabled":
                kept.extend(lines)
        out.append("\n".join(kept) + "\n")
    return "\n".join(out)


def convert(files, policy):
    """(one-line entries, deb822 stanzas, notes on what was left out) made of
    the files [(path, text)]; a file apt could not read either is left out."""
    wanted, notes, lists, sources = policy_uris(policy), [], [], []
    for path, text in files:
        try:
            if path.endswith(".sources"):
                sources.append(deb822(text, wanted, notes))
            else:
                lists.append(one_line(text, wanted, notes))
        except ValueError as e:
            notes.append(f"{path} left out: {e}")
    return "".join(lists), "\n".join(s for s in sources if s), notes


def machine_files():
    """The source files apt reads here, in its order."""
    shell = subprocess.run(["apt-config", "shell", "list", "Dir::Etc::SourceList/f",
                            "parts", "Dir::Etc::SourceParts/d"],
                           capture_output=True, text=True, check=True).stdout
    got = dict(shlex.split(line)[0].split("=", 1) for line in shell.splitlines() if line)
    paths = [got["list"]] if "list" in got else []
    if os.path.isdir(got.get("parts", "")):
        paths += [os.path.join(got["parts"], n) for n in sorted(os.listdir(got["parts"]))
                  if re.fullmatch(r"[A-Za-z0-9_.-]+\.(list|sources)", n)]
    out = []
    for path in paths:
        if os.path.isfile(path):
            with open(path, errors="replace") as f:
                out.append((path, f.read()))
    return out


CASES = [  # what, files, apt-cache policy, one-line entries, deb822 stanzas, notes
    ("options in every form; comments; deb-src lines and other sources left out",
     [("/s.list", "# deb http://d.org/debian bookworm main\n"
                  "deb [check-valid-until=no] http://d.org/debian bookworm main contrib # note\n"
                  "deb [ signed-by=/k.gpg arch=amd64,i386 ] http://d.org/debian bookworm-updates main\n"
                  "deb\t[arch+=i386 lang-=de trusted=yes]\thttp://d.org/debian/ sid main\n"
                  'deb [signed-by="/a b]/k.gpg"] http://d.org/debian trixie main\n'
                  "deb-src http://d.org/debian bookworm main\n"
                  "deb http://elsewhere.org/x bookworm main\n"
                  "   \n")],
     " *** 20220601+dfsg-1+b1 500\n        500 http://d.org/debian bookworm/main amd64 Packages\n"
     "        100 /var/lib/dpkg/status\n",
     "deb-src [check-valid-until=no] http://d.org/debian bookworm main contrib\n"
     "deb-src [ signed-by=/k.gpg arch=amd64,i386 ] http://d.org/debian bookworm-updates main\n"
     "deb-src [arch+=i386 lang-=de trusted=yes] http://d.org/debian/ sid main\n"
     'deb-src [signed-by="/a b]/k.gpg"] http://d.org/debian trixie main\n', "", []),
    ("URI schemes: mirror+, file:, copy:, a user and password; cdrom: left out",
     [("/etc/apt/sources.list.d/m.list",
       "deb mirror+file:/etc/apt/mirrors/debian.list bookworm main\n"
       "deb mirror+http://m.org/mirrors.txt bookworm main\n"
       "deb file:///srv/repo ./\n"
       "deb copy:/srv/copy/ bookworm main\n"
       "deb https://me:secret@Private.org/apt stable main\n"
       "deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD]/ bookworm main\n")],
     "   500 mirror+file:/etc/apt/mirrors/debian.list bookworm/main amd64 Packages\n"
     "   500 mirror+http://m.org/mirrors.txt bookworm/main amd64 Packages\n"
     "   -10 file:/srv/repo ./ Packages\n   500 copy:/srv/copy bookworm/main amd64 Packages\n"
     "   500 https://private.org/apt stable/main amd64 Packages\n"
     "   500 cdrom://[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD] bookworm/main amd64 Packages\n",
     "deb-src mirror+file:/etc/apt/mirrors/debian.list bookworm main\n"
     "deb-src mirror+http://m.org/mirrors.txt bookworm main\n"
     "deb-src file:///srv/repo ./\ndeb-src copy:/srv/copy/ bookworm main\n"
     "deb-src https://me:secret@Private.org/apt stable main\n", "",
     ["cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD]/ left out: "
      "no source packages from a disc"]),
    ("deb822: continued fields, comments, Enabled: no, several URIs and suites",
     [("/p/debian.sources",
       "# first\nTypes: deb deb-src\n# between\nURIs: http://d.org/debian\n"
       "  http://other.org/debian\nSuites: bookworm\n\tbookworm-updates\nComponents: main\n"
       "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBF\n"
       " -----END PGP PUBLIC KEY BLOCK-----\n\n"
       "Types: deb\nURIs: http://d.org/debian\nSuites: sid\nComponents: main\nEnabled: no\n\n"
       "types: deb\nuris: http://d.org/debian/\nsuites: trixie\ncomponents: main\nenabled: yes\n"
       "Check-Valid-Until: no\n \n"
       "# only a comment\n\n"
       "Types: deb-src\nURIs: http://d.org/debian\nSuites: bookworm\nComponents: main\n\n"
       "Types: deb\nURIs: http://other.org/debian\nSuites: bookworm\nComponents: main\n")],
     "     500 http://d.org/debian bookworm/main amd64 Packages\n",
     "",
     "Types: deb-src\nURIs: http://d.org/debian\nSuites: bookworm\n\tbookworm-updates\n"
     "Components: main\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBF\n"
     " -----END PGP PUBLIC KEY BLOCK-----\n\n"
     "Types: deb-src\nURIs: http://d.org/debian/\nsuites: trixie\ncomponents: main\n"
     "Check-Valid-Until: no\n", []),
    ("both kinds of file; a broken one left out; lists that name no source",
     [("/a.list", "deb http://d.org/debian bookworm main\n"),
      ("/b.list", "deb [arch=amd64 http://d.org/debian bookworm main\n"),
      ("/c.sources", " Types: deb\n"),
      ("/d.sources", "Types: deb\nURIs: http://d.org/debian\nSuites: bookworm\n")],
     "libre2-dev:\n  Version table:\n     2 500\n *** 20220601+dfsg-1+b1 100\n"
     "        100 /var/lib/dpkg/status\n", "", "",
     ["/b.list left out: no ] closing the options of "
      "'deb [arch=amd64 http://d.org/debian bookworm main'",
      "/c.sources left out: continuation line ' Types: deb' before any field"]),
    ("both kinds of file, each in its own output",
     [("/a.list", "deb http://d.org/debian bookworm main\n"),
      ("/d.sources", "Types: deb\nURIs: http://d.org/debian\nSuites: bookworm\n")],
     "     500 http://d.org/debian bookworm/main amd64 Packages\n",
     "deb-src http://d.org/debian bookworm main\n",
     "Types: deb-src\nURIs: http://d.org/debian\nSuites: bookworm\n", []),
]


def self_test():
    failed = 0
    for what, files, policy, *want in CASES:
        got = convert(files, policy)
        if got != tuple(want):
            failed += 1
            print(f"FAILED: {what}\n  got:  {got!r}\n  want: {tuple(want)!r}")
    print(f"windows-deps source reader: {len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main(parts):
    policy = subprocess.run(["apt-cache", "policy", "libre2-dev"], capture_output=True,
                            text=True, check=True).stdout
    if not policy_uris(policy):
        return NO_SOURCE
    lists, sources, notes = convert(machine_files(), policy)
    for note in notes:
        print(f"windows-deps: {note}", file=sys.stderr)
    if not lists and not sources:
        sys.exit("windows-deps: no apt source of this machine that carries libre2-dev "
                 "could be read")
    for name, text in (("machine.list", lists), ("machine.sources", sources)):
        path = os.path.join(parts, name)
        if os.path.exists(path):
            os.remove(path)
        if text:
            with open(path, "w") as f:
                f.write(text)
    return 0


sys.exit(self_test() if sys.argv[1] == "--self-test" else main(sys.argv[1]))
PY
if [[ ${1:-} == --self-test ]]; then
  exec python3 -c "$sources_py" --self-test
fi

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

# GoogleTest, static (gtest only: no test uses gmock).
if [ ! -f "$deps/.gtest-done" ]; then
  echo "windows-deps: building GoogleTest"
  cross_cmake -S /usr/src/googletest -B "$deps/gtest-build" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=OFF -Dgtest_force_shared_crt=OFF >/dev/null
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
  # mirrors, keys and options); the machine's apt configuration (a proxy, say)
  # applies as it is.
  rc=0
  python3 -c "$sources_py" "$apt_dir/parts" || rc=$?
  if ((rc == 3)); then
    echo "windows-deps: the package lists name no source of libre2-dev; updating them"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q >/dev/null
    rc=0
    python3 -c "$sources_py" "$apt_dir/parts" || rc=$?
    ((rc != 3)) || echo "windows-deps: no apt source of this machine carries libre2-dev" >&2
  fi
  ((rc == 0)) || exit "$rc"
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
