#!/usr/bin/env bash
# Installs what is needed, builds, and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
scripts/install-deps.sh
scripts/build.sh
exec build/src/yvo-dashboard
