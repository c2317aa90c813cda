#!/usr/bin/env bash
# Which lines of the engine and its utilities the tests reach: builds with
# gcc's coverage counters in build-coverage, runs the unit, integration and
# end-to-end suites (the end-to-end runs use the program built there too),
# and prints lcov's line and function figures for src/vtupdater and
# src/vtutil. The HTML report is left in build-coverage/coverage/. Not part
# of the test command; installs lcov when it is missing (needs root then).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-cache.sh

if ! command -v lcov > /dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q lcov
fi

folder=build-coverage
# Counters change the object files, so the compiler cache is left out.
cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=Debug -DVT_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="--coverage" -DCMAKE_EXE_LINKER_FLAGS="--coverage" -DCMAKE_SHARED_LINKER_FLAGS="--coverage"
cmake --build "$folder" -j"$(nproc)" --target vtbootstrap vtpackage unit_tests integration_tests e2e_tests

lcov --quiet --zerocounters --directory "$folder"
# A failing test still counts what it reached; the figures are what is wanted here.
status=0
for suite in unit_tests integration_tests; do
  scripts/run-suite.sh 1800 "$folder/tests/$suite" || status=$?
done
VT_BOOTSTRAP_UNDER_TEST="$PWD/$folder/src/vtbootstrap" scripts/run-suite.sh 1800 "$folder/tests/e2e_tests" || status=$?

lcov --quiet --capture --directory "$folder" --output-file "$folder/all.info"
lcov --quiet --extract "$folder/all.info" "$PWD/src/vtupdater/*" "$PWD/src/vtutil/*" --output-file "$folder/engine.info"
lcov --list "$folder/engine.info"
genhtml --quiet "$folder/engine.info" --output-directory "$folder/coverage"
echo "Report: $folder/coverage/index.html"
exit "$status"
