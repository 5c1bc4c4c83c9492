#!/usr/bin/env bash
# Real site generators in the loop: Hugo, MkDocs, Eleventy, Jekyll, Sphinx,
# Pelican and a make + pandoc pipeline rebuild `output` while lumoServer serves
# it and headless Chromium shows a page; `hugo server` is the peer. Not part
# of the tests. Options go to bench/generators.py (--runs N, --large,
# --only NAME,..., --binary PATH); see bench/README.md.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
missing=()
for tool in hugo:hugo mkdocs:mkdocs chromium:chromium npm:npm rsync:rsync vim:vim git:git \
  jekyll:jekyll sphinx-build:python3-sphinx pelican:pelican pandoc:pandoc make:make; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Eleventy from npm, into the harness's own folder (the namespace below has no
# network).
eleventy="$here/bench/out/eleventy"
if [ ! -x "$eleventy/node_modules/.bin/eleventy" ]; then
  npm install --prefix "$eleventy" --no-audit --no-fund @11ty/eleventy@2 >/dev/null
fi
binary="$here/build-release/src/cmd/lumoServer/lumoServer"
if [[ " $* " != *" --binary "* ]]; then
  BUILD_TYPE=Release BUILD_DIR="$here/build-release" "$here/scripts/setup.sh" \
    -DLUMO_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=
fi
# The program always listens on 127.0.0.1:7010: a private network namespace
# keeps this run apart from any other.
exec unshare -rn sh -c 'ip link set lo up && b=$1 && shift && exec python3 "$0" --binary "$b" "$@"' \
  "$here/bench/generators.py" "$binary" "$@"
