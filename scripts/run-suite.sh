#!/usr/bin/env bash
# Runs one GoogleTest program with a time limit, for the suites that are not
# run through ctest (which limits each test itself). A suite that reaches its
# limit is stopped with everything it started, and the test it hung in is named.
#
#   [VT_SUITE_SHARDS=N] scripts/run-suite.sh <seconds> <program> [arguments]
#
# With VT_SUITE_SHARDS the program runs as N processes at once, each with
# its share of the tests (GoogleTest's own sharding), as ctest runs the tests
# side by side in the normal suites: a slow build runs them in a fraction of
# the time. Each shard's output is shown whole once it ends.
set -uo pipefail

limit="$1"
shift
shards="${VT_SUITE_SHARDS:-1}"
outputs=()
trap 'rm -f "${outputs[@]}"' EXIT

# The last test that started in output $1 and has not ended.
hung_test() {
  awk '$1 == "[" && $3 == "]" && $2 == "RUN" { test = $4 }
       $1 == "[" && ($2 == "OK" || $2 == "FAILED" || $2 == "SKIPPED") && $4 == test { test = "" }
       END { print test }' "$1"
}

# timeout runs each shard in a process group of its own and stops all of it.
# The output goes through a file, not a pipe: a program the suite started and
# left running must not keep this script waiting.
if [ "$shards" -le 1 ]; then
  outputs=("$(mktemp)")
  timeout --kill-after=30 "$limit" "$@" > "${outputs[0]}" 2>&1 &
  suite=$!
  tail -n +1 -f --pid="$suite" "${outputs[0]}"
  wait "$suite"
  status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    hung=$(hung_test "${outputs[0]}")
    echo "$(basename "$1") was stopped at its time limit of $limit s${hung:+, in the test $hung}" >&2
  fi
  exit "$status"
fi

pids=()
for ((shard = 0; shard < shards; ++shard)); do
  outputs+=("$(mktemp)")
  GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$shard" \
    timeout --kill-after=30 "$limit" "$@" > "${outputs[shard]}" 2>&1 &
  pids+=($!)
done
status=0
for ((shard = 0; shard < shards; ++shard)); do
  wait "${pids[shard]}"
  shard_status=$?
  echo "== $(basename "$1"), shard $((shard + 1)) of $shards"
  cat "${outputs[shard]}"
  if [ "$shard_status" -eq 124 ] || [ "$shard_status" -eq 137 ]; then
    hung=$(hung_test "${outputs[shard]}")
    echo "$(basename "$1") shard $((shard + 1)) was stopped at its time limit of $limit s${hung:+, in the test $hung}" >&2
  fi
  [ "$shard_status" -eq 0 ] || status="$shard_status"
done
exit "$status"
