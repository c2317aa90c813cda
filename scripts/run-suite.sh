#!/usr/bin/env bash
# Runs one GoogleTest program with a time limit, for the suites that are not
# run through ctest (which limits each test itself). A suite that reaches its
# limit is stopped with everything it started, and the test it hung in is named.
#
#   scripts/run-suite.sh <seconds> <program> [arguments]
set -uo pipefail

limit="$1"
shift
output="$(mktemp)"
trap 'rm -f "$output"' EXIT

# timeout runs the suite in a process group of its own and stops all of it.
# The output goes through a file, not a pipe: a program the suite started and
# left running must not keep this script waiting.
timeout --kill-after=30 "$limit" "$@" > "$output" 2>&1 &
suite=$!
tail -n +1 -f --pid="$suite" "$output"
wait "$suite"
status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  # The last test that started and has not ended.
  hung=$(awk '$1 == "[" && $3 == "]" && $2 == "RUN" { test = $4 }
              $1 == "[" && ($2 == "OK" || $2 == "FAILED" || $2 == "SKIPPED") && $4 == test { test = "" }
              END { print test }' "$output")
  echo "$(basename "$1") was stopped at its time limit of $limit s${hung:+, in the test $hung}" >&2
fi
exit "$status"
