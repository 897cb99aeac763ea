#!/usr/bin/env bash
# Builds, then takes the README's pictures from the real window against a simulated station
# (tests/e2e/shellScreenshots.test.ts lists them) and writes them into docs/, or into the folder
# given as the first argument.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
scripts/build.sh
YVO_SHELL_SHOT_DIR="${1:-docs}" YVO_BUILD_DIR="$PWD/build" \
  npx vitest run --config vitest.e2e.config.ts tests/e2e/shellScreenshots.test.ts
