#!/usr/bin/env bash
# Builds the program and runs it from a demo drive folder. Installs missing packages first.
# The demo is built in build-demo, as a maker's build is: with a signing key of
# its own, made the first time, whose public half is built into the program.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/build-cache.sh
bash scripts/install-deps.sh
use_compiler_cache
build=build-demo
keys="$build/demo-keys"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF -DVT_BUILD_BENCH=OFF "${COMPILER_CACHE[@]}"
cmake --build "$build" -j"$(nproc)" --target vtpackage
if [ ! -f "$keys/update.key" ]; then
  echo "== Making the demo signing key in $keys"
  mkdir -p "$keys"
  "$build/src/vtpackage" keygen "$keys/update.key" "$keys/update.pub"
fi
cmake -S . -B "$build" -DVT_UPDATE_PUBLIC_KEY="$(cat "$keys/update.pub")"
cmake --build "$build" -j"$(nproc)" --target vtbootstrap demo_jar vt_test_server vt_window_picture
bash demo/run-demo.sh "$build"
