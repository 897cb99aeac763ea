#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: C++ (CTest, with the real
# window under Xvfb), the interface unit tests and the whole-program tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# after the install: it may just have put a Node of the project's own into .tools/node
source scripts/node-env.sh
scripts/build.sh

echo "== type check"
npm run --silent typecheck

echo "== import order of the interface's folders"
npm run --silent depcheck

echo "== lint"
npm run --silent lint

echo "== C++ formatting"
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== interface unit tests"
npx vitest run

echo "== native tests"
# Tests that open a window share one private Xvfb.
scripts/with-xvfb.sh ctest --test-dir build --output-on-failure -j"$(nproc)"

echo "== whole-program tests"
YVO_BUILD_DIR="$PWD/build" npx vitest run --config vitest.e2e.config.ts --passWithNoTests
