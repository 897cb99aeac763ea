#!/usr/bin/env bash
# Builds the interface (dist/) and the native programs (build/): everything, or only the
# targets named as arguments (e.g. yvo-dashboard) and what they need.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
