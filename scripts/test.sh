#!/usr/bin/env bash
# Builds everything and runs every test. Works unattended (CI=true, no stdin).
# Six stages, each in its own build directory but the package's:
#   build        the suite as shipped
#   build-asan   the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#                (the end-to-end tests then run the sanitized program)
#   build-tsan   the concurrency tests under ThreadSanitizer
#   build-fuzz   each libFuzzer target for a bounded time over its seed corpus
#   build        the Debian package made from the first stage's build, checked as
#                installed (scripts/package-test.sh)
#   build-win    the Windows .exe cross-built and tested under wine
# Every stage runs (the functions below return on their own failures: `set -e`
# does not act inside a function called from `if`); the command fails when any
# of them does. Any sanitizer
# report fails its test (halt_on_error, abort_on_error).
# LUMO_FUZZ_SECONDS sets the time per fuzz target (default 10).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The tools only the tests need; scripts/setup.sh (called by the first stage)
# installs the build's.
"$here/scripts/setup-test.sh"
configure() {  # configure DIR CMAKE_ARGS...
  local dir=$1
  shift
  cmake -S "$here" -B "$here/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}
failed=()
stage() {  # stage NAME COMMAND...
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

# Stops at the first report; leaks count. The exit code makes sure a report in
# a child process (the program under an end-to-end test) fails the test too.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:exitcode=66
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:exitcode=66
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:exitcode=66:second_deadlock_stack=1

# Every stage that starts the program runs it in a network namespace of its own
# (the cmd and e2e tests themselves: tests/common/privateNetMain.cpp; the
# scripts: scripts/private-net.sh). To keep that true, another listener holds
# 127.0.0.1:7010 for the whole run, as a server left running would; where
# namespaces are not available the port is left free.
holder=""
holdPort7010() {
  if ! unshare -rn true 2>/dev/null; then
    echo "NOTE: no user+network namespaces here; port 7010 must be free for the run" >&2
    return 0
  fi
  python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 7010))
s.listen()
time.sleep(86400)' 2>/dev/null &
  holder=$!
  local i
  for i in {1..50}; do  # held before the tests start
    (: <>/dev/tcp/127.0.0.1/7010) 2>/dev/null && break
    sleep 0.1
  done
}
releasePort7010() {
  [[ -z $holder ]] || { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
}

# Line tables only (-g1): full debug information doubles the compile time of
# the coroutine-heavy files; a report or a backtrace still names the line.
lines=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

plain() {
  BUILD_DIR="$here/build" "$here/scripts/setup.sh" "${lines[@]}" || return 1
  (cd "$here/build" && ctest --output-on-failure --timeout 300 -j2 </dev/null)
}

# The sanitizer builds keep line tables only. ThreadSanitizer's at -O1: its
# stress tests run several times slower unoptimised. AddressSanitizer's at
# -O0: instrumented coroutine code takes twice as long to compile at -O1,
# and the tests it runs mostly wait on the program.
quick=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
unoptimised=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")

# The browser suites run in the first stage only: ASan does not see into the
# JavaScript they test, and every end-to-end test here runs the sanitized
# program already.
asan() {
  configure build-asan -DLUMO_SANITIZE=address "${unoptimised[@]}" || return 1
  cmake --build "$here/build-asan" || return 1
  (cd "$here/build-asan" && ctest --output-on-failure --timeout 600 -j2 -LE browser </dev/null)
}

# The tests whose subject runs on several threads: the rendezvous queue,
# signal delivery, the refresh loop, the page hub and its senders, the
# WebSocket handler, the watcher loop and the log's reconfiguration.
tsanTests=(util/util_chan_test util/util_osSignal_test srv/srv_refresh_test srv/srv_pageHub_test
  srv/srv_wsHandler_test watch/watch_notifier_test watch/watch_watcher_test log/log_log_test)
tsan() {
  configure build-tsan -DLUMO_SANITIZE=thread "${quick[@]}" || return 1
  local targets=() t rc=0
  for t in "${tsanTests[@]}"; do targets+=("${t#*/}"); done
  cmake --build "$here/build-tsan" --target "${targets[@]}" || return 1
  for t in "${tsanTests[@]}"; do
    echo "--- $t"
    (cd "$here/build-tsan" && timeout 600 "tests/$t" --gtest_brief=1 </dev/null) || rc=1
  done
  return "$rc"
}

fuzz() {
  configure build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DLUMO_SANITIZE=fuzzer \
    -DLUMO_BUILD_TESTS=OFF "${lines[@]}" || return 1
  cmake --build "$here/build-fuzz" --target lumo_fuzz || return 1
  "$here/fuzz/run.sh" "$here/build-fuzz" "${LUMO_FUZZ_SECONDS:-10}"
}

holdPort7010
trap releasePort7010 EXIT
stage "tests" plain
stage "tests under ASan+UBSan" asan
stage "concurrency tests under TSan" tsan
stage "fuzzing" fuzz
stage "Debian package" "$here/scripts/package-test.sh" "$here/build"
# The Windows .exe cross-built and tested under wine (fails when wine is missing).
stage "Windows build under wine" "$here/scripts/windows-test.sh"

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
