#!/usr/bin/env bash
# Builds everything and runs every test. Works unattended (CI=true, no stdin).
# Six stages, in this order:
#   build        the suite as shipped
#   build        the Debian package made from the first stage's build, checked as
#                installed (scripts/package-test.sh)
#   build-asan   the whole suite but the browser suites under AddressSanitizer +
#                UndefinedBehaviorSanitizer (the end-to-end tests then run the
#                sanitized program); clang, with libFuzzer's coverage hooks
#   build-asan   each libFuzzer target for a bounded time over its seed corpus
#   build-win    the Windows .exe cross-built and tested under wine
#   build-tsan   the concurrency tests under ThreadSanitizer
# The first stage's build runs in the foreground; the other builds run one
# after another in the background at the lowest priority from the start,
# using what the foreground leaves of the machine (most tests wait on the
# program more than they compute), and each stage tests as soon as its build
# is done. Every stage runs (the functions below return on their own
# failures: `set -e` does not act inside a function called from `if`); the
# command fails when any of them does. Any sanitizer report fails its test
# (halt_on_error, abort_on_error).
# LUMO_FUZZ_SECONDS sets the time per fuzz target (default 10).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The tools only the tests need, and the build's.
"$here/scripts/setup-test.sh"
SETUP_NO_BUILD=1 "$here/scripts/setup.sh"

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
  # The holder says "held" once it listens, and its pid is kept only then (it
  # exits at once when the port is taken, and its pid may be anyone's later).
  # It ends with this shell however that ends, a hard kill too: it watches
  # its parent.
  local parent=$BASHPID fd pid line=""
  exec {fd}< <(exec python3 -c 'import os, socket, sys, time
parent = int(sys.argv[1])
s = socket.socket()
s.bind(("127.0.0.1", 7010))
s.listen()
print("held", flush=True)
while os.getppid() == parent:
    time.sleep(0.5)' "$parent" 2>/dev/null </dev/null)
  pid=$!
  read -r -t 10 -u "$fd" line || true
  exec {fd}<&-
  if [[ $line == held ]]; then
    holder=$pid
  else
    echo "NOTE: 127.0.0.1:7010 is taken already; the run does not hold it" >&2
  fi
}

# Line tables only (-g1): full debug information doubles the compile time of
# the coroutine-heavy files; a report or a backtrace still names the line.
lines=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# ThreadSanitizer's build at -O1: its stress tests run several times slower
# unoptimised.
quick=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
# The AddressSanitizer build unoptimised: clang compiles the instrumented
# coroutine code there in less than half the time it takes at -O1, and the
# tests mostly wait on the program.
unoptimised=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")

# The background builds: each writes its log to $builds/NAME.log and, when it
# ends, its exit status and duration to $builds/NAME.done.
builds="$here/build-logs"
rm -rf "$builds"
mkdir -p "$builds"
buildAsan() {  # one build serves the sanitized tests and the fuzz targets
  configure build-asan -DCMAKE_CXX_COMPILER=clang++-16 -DLUMO_SANITIZE=fuzzer \
    "${unoptimised[@]}" && cmake --build "$here/build-asan" --target all lumo_fuzz
}
# The tests whose subject runs on several threads: the rendezvous queue,
# signal delivery, the refresh loop, the page hub and its senders, the
# WebSocket handler, the watcher loop and the log's reconfiguration (a test
# program per file there, the others' tests need not be built).
tsanTests=(util/util_chan_test util/util_osSignal_test srv/srv_refresh_test srv/srv_pageHub_test
  srv/srv_wsHandler_test watch/watch_notifier_test watch/watch_watcher_test log/log_log_test)
buildTsan() {
  local targets=() t
  for t in "${tsanTests[@]}"; do targets+=("${t#*/}"); done
  configure build-tsan -DLUMO_SANITIZE=thread -DLUMO_TEST_PER_FILE=ON "${quick[@]}" &&
    cmake --build "$here/build-tsan" --target "${targets[@]}"
}
buildWin() { "$here/scripts/windows-test.sh" --build; }
# One after another, in the order their stages come (measured: the Windows
# build beside the sanitized ones only slowed the ASan stage that waits).
# The TSan build last: its tests take seconds, the Windows ones twenty.
backgroundBuilds() {
  local b start rc
  for b in Asan Win Tsan; do
    start=$SECONDS
    rc=0
    "build$b" >"$builds/$b.log" 2>&1 </dev/null || rc=$?
    echo "$rc $((SECONDS - start))" >"$builds/$b.done"
  done
}
# Waits for a background build; shows its log and how long it took; fails
# when the build did.
built() {  # built NAME
  local rc secs
  while [[ ! -f "$builds/$1.done" ]]; do
    kill -0 "$builder" 2>/dev/null || { echo "the background builds ended before $1's" >&2; return 1; }
    sleep 1
  done
  read -r rc secs <"$builds/$1.done"
  # All of a failed build's log; the end of a good one.
  if ((rc == 0)); then tail -n 20 "$builds/$1.log"; else cat "$builds/$1.log"; fi
  echo "--- built in the background in $secs s"
  return "$rc"
}

plain() {
  configure build "${lines[@]}" || return 1
  cmake --build "$here/build" || return 1
  # Four at a time on two cores: most tests wait on the program, not compute.
  (cd "$here/build" && ctest --output-on-failure --timeout 300 -j4 </dev/null)
}

# The browser suites run in the first stage only: the sanitizers do not see
# into the JavaScript they test, and every end-to-end test here runs the
# sanitized program already.
asan() {
  built Asan || return 1
  (cd "$here/build-asan" && ctest --output-on-failure --timeout 600 -j3 -LE browser </dev/null)
}

tsan() {
  built Tsan || return 1
  local t rc=0
  for t in "${tsanTests[@]}"; do
    echo "--- $t"
    (cd "$here/build-tsan" && timeout 600 "tests/$t" --gtest_brief=1 </dev/null) || rc=1
  done
  return "$rc"
}

fuzz() {
  local rc=1 secs
  [[ ! -f "$builds/Asan.done" ]] || read -r rc secs <"$builds/Asan.done"
  ((rc == 0)) || { echo "the sanitizer build failed: nothing to fuzz"; return 1; }
  "$here/fuzz/run.sh" "$here/build-asan" "${LUMO_FUZZ_SECONDS:-10}"
}

windows() {
  built Win || return 1
  "$here/scripts/windows-test.sh" --test
}

holdPort7010
# In a session of its own, so that one signal ends the builds with the run.
# A new session is a scheduling group of its own where the kernel groups by
# session (autogroup), and a group's nice value is its own: set both.
setsid nice -n 19 bash -c "echo 19 >/proc/self/autogroup 2>/dev/null || true
$(declare -f configure buildAsan buildTsan buildWin backgroundBuilds)
$(declare -p here builds unoptimised quick tsanTests)
backgroundBuilds" </dev/null &
builder=$!
cleanUp() {
  kill -- "-$builder" 2>/dev/null || true
  [[ -z $holder ]] || kill "$holder" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanUp EXIT

stage "tests" plain
# The package is made from the first build: checked while the others build.
stage "Debian package" "$here/scripts/package-test.sh" "$here/build"
stage "tests under ASan+UBSan" asan
stage "fuzzing" fuzz
# The Windows .exe cross-built and tested under wine (fails when wine is missing).
stage "Windows build under wine" windows
stage "concurrency tests under TSan" tsan

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
