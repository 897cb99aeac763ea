#!/usr/bin/env bash
# Installs what is needed, builds, and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# after the install: it may just have put a Node of the project's own into .tools/node
source scripts/node-env.sh
scripts/build.sh
exec build/src/yvo-dashboard
