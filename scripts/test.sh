#!/usr/bin/env bash
# Builds everything and runs all tests: the unit, integration and end-to-end
# tests, then the unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and the end-to-end
# runs with the program built under ThreadSanitizer. Then the drive programs
# for amd64 and i386 are made and proven (scripts/drive-test.sh; needs root;
# VT_SKIP_DRIVE=1 skips it). Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Every build made here, the drive builds included, treats warnings as errors.
export VT_WERROR=ON

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure)

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVT_WERROR=ON -DVT_SANITIZE=ON -DVT_BUILD_BENCH=OFF
cmake --build build-sanitize -j"$jobs" --target unit_tests integration_tests
for suite in unit_tests integration_tests; do
  ASAN_OPTIONS="detect_leaks=1" \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    build-sanitize/tests/$suite
done

# The whole runs once more with the program built under ThreadSanitizer: the
# update worker, the animated bar's timer and the main thread meet there.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON -DVT_TSAN=ON -DVT_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target vtbootstrap unit_tests integration_tests
for suite in unit_tests integration_tests; do
  TSAN_OPTIONS="halt_on_error=1 exitcode=66" build-tsan/tests/$suite
done
VT_BOOTSTRAP_UNDER_TEST="$PWD/build-tsan/src/vtbootstrap" TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  build/tests/e2e_tests

if [ "${VT_SKIP_DRIVE:-0}" != 1 ]; then
  bash scripts/drive-test.sh
fi

echo "All tests passed."
