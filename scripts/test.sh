#!/usr/bin/env bash
# Builds everything and runs all tests: the unit, integration and end-to-end
# tests, then the unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and the end-to-end
# runs with the program built under ThreadSanitizer. Then the drive programs
# for amd64 and i386 are made and proven (scripts/drive-test.sh; needs root
# and, the first time on a machine, the Debian package mirror;
# VT_SKIP_DRIVE=1 skips it). Last, the power-cut replay sample proves in qemu
# guests that a drive pulled at any instant of an update keeps every package
# wholly old or wholly new (scripts/powercut-test.sh; needs root;
# VT_SKIP_POWERCUT=1 skips it). Installs missing packages first.
#
# Compiles go through the machine's compiler cache and the drive part's slow
# parts come from its build cache (scripts/build-cache.sh), so a second clone
# on the same machine is much faster than the first. Every suite has a time
# limit; the time of each stage is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-cache.sh

with_drive=1
if [ "${VT_SKIP_DRIVE:-0}" = 1 ]; then with_drive=0; fi
with_powercut=1
if [ "${VT_SKIP_POWERCUT:-0}" = 1 ]; then with_powercut=0; fi

# --- Stages and their times ---------------------------------------------------

stage_lines=()
current_stage=""
stage_start=0

# Runs a stage: a name, then the command.
stage() {
  current_stage="$1"
  shift
  echo "== Stage: $current_stage"
  stage_start=$SECONDS
  "$@"
  stage_lines+=("$(printf '  %-34s %3d:%02d' "$current_stage" $(((SECONDS - stage_start) / 60)) $(((SECONDS - stage_start) % 60)))")
  current_stage=""
}

report_stages() {
  local status=$?
  echo
  echo "== Time of each stage"
  local line
  for line in "${stage_lines[@]}"; do echo "$line"; done
  if [ -n "$current_stage" ]; then
    printf '  %-34s %3d:%02d  FAILED\n' "$current_stage" $(((SECONDS - stage_start) / 60)) $(((SECONDS - stage_start) % 60))
  fi
  printf '  %-34s %3d:%02d\n' "whole run" $((SECONDS / 60)) $((SECONDS % 60))
  exit "$status"
}
trap report_stages EXIT

# --- The stages ----------------------------------------------------------------

# Time limits of the suites that are not run through ctest, in seconds:
# about three times their usual time on a loaded machine (the sanitizer
# runs of the unit suite took 14 minutes beside two busy-loop processes).
SANITIZER_SUITE_LIMIT=2400
E2E_SUITE_LIMIT=1200
# The unit suite's sanitizer runs go as this many processes side by side
# (scripts/run-suite.sh): its crash series take most of their time. Its
# tests share nothing but the X server, which each process starts its own of.
UNIT_SHARDS="${VT_SUITE_SHARDS:-6}"

# The shards for suite $1.
shards_of() {
  if [ "$1" = unit_tests ]; then echo "$UNIT_SHARDS"; else echo 1; fi
}

packages() {
  bash scripts/install-deps.sh
  if [ "$with_drive" = 1 ]; then
    bash scripts/drive-deps.sh
    # What the drive part needs is said now, not after the other stages.
    (source scripts/drive-lib.sh && drive_preflight)
  fi
}

# Builds in folder $1 with the CMake options that follow, then the targets
# in BUILD_TARGETS (all when empty).
build() {
  local folder="$1"
  shift
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON "${COMPILER_CACHE[@]}" "$@"
  cmake --build "$folder" -j"$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
}

normal_suites() {
  (cd build && ctest --output-on-failure)
}

# The 5 GiB package is left to the normal suites: its records are covered
# by small crafted archives, and its size would only make these runs long.
BIG_ONLY_IN_NORMAL_SUITES="--gtest_filter=-BigPackage.*"

sanitizer_suites() {
  local suite
  for suite in unit_tests integration_tests; do
    ASAN_OPTIONS="detect_leaks=1" \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" VT_SUITE_SHARDS="$(shards_of $suite)" \
      scripts/run-suite.sh "$SANITIZER_SUITE_LIMIT" build-sanitize/tests/$suite "$BIG_ONLY_IN_NORMAL_SUITES"
  done
}

# The whole runs once more with the program built under ThreadSanitizer: the
# update worker, the animated bar's timer and the main thread meet there.
tsan_suites() {
  local suite
  export TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$PWD/tests/tsan.supp"
  for suite in unit_tests integration_tests; do
    VT_SUITE_SHARDS="$(shards_of $suite)" \
      scripts/run-suite.sh "$SANITIZER_SUITE_LIMIT" build-tsan/tests/$suite "$BIG_ONLY_IN_NORMAL_SUITES"
  done
  VT_BOOTSTRAP_UNDER_TEST="$PWD/build-tsan/src/vtbootstrap" scripts/run-suite.sh "$E2E_SUITE_LIMIT" build/tests/e2e_tests
}

# Every build made here, the drive builds included, treats warnings as errors.
export VT_WERROR=ON
use_compiler_cache

stage "packages and drive prerequisites" packages
stage "build" build build
stage "suites" normal_suites
BUILD_TARGETS="unit_tests integration_tests" \
  stage "ASan/UBSan build" build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON -DVT_BUILD_BENCH=OFF
stage "ASan/UBSan suites" sanitizer_suites
BUILD_TARGETS="vtbootstrap unit_tests integration_tests" \
  stage "TSan build" build build-tsan -DVT_TSAN=ON -DVT_BUILD_BENCH=OFF
stage "TSan suites and end-to-end runs" tsan_suites
if [ "$with_drive" = 1 ]; then
  stage "drive programs (amd64, i386)" bash scripts/drive-test.sh
fi
if [ "$with_powercut" = 1 ]; then
  stage "power-cut replay sample" bash scripts/powercut-test.sh
fi

echo "All tests passed."
