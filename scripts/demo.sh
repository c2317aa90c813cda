#!/usr/bin/env bash
# Builds the program and runs it from a demo drive folder. Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target vtbootstrap demo_jar vtpackage vt_test_server
bash demo/run-demo.sh build
