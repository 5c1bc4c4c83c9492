#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over its seed corpus, as many at
# once as the machine has cores (each target is one process on one core, so
# it gets the same executions as when run alone).
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
# New inputs go to a scratch copy, never into the repo; a crash leaves its
# input in BUILD_DIR/fuzz-artifacts/ and makes the run fail.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-20}
targets=(requestPath range flags wsMsg sniff pageRewrite httpConnection)

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One target: its log in the scratch folder, its status in <target>.status.
fuzzOne() {
  local t=$1 status=0
  mkdir -p "$scratch/$t"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$scratch/$t" "$here/corpus/$t" >"$scratch/$t.log" 2>&1 </dev/null || status=$?
  echo "$status" >"$scratch/$t.status"
}

jobs=$(nproc)
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzzOne "$t" &
  running=$((running + 1))
done
wait

failed=0
for t in "${targets[@]}"; do
  log="$scratch/$t.log"
  status=$(cat "$scratch/$t.status" 2>/dev/null || echo "?")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [[ $status != 0 ]]; then
    failed=1
    echo "fuzz $t: FAILED (status $status)"
    tail -n 60 "$log"
  else
    echo "fuzz $t: ok, ${execs:-?} executions in ${seconds}s"
  fi
done
exit "$failed"
