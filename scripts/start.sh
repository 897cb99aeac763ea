#!/usr/bin/env bash
# Installs what is needed, builds the desktop program (not the tests), and starts it. The
# interface takes its deployment settings from VITE_YVO_<NAME> variables at build time, so
# `VITE_YVO_GRID_API_BASE=http://127.0.0.1:47000 bash scripts/start.sh` builds it with that one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# after the install: it may just have put a Node of the project's own into .tools/node
source scripts/node-env.sh
scripts/build.sh yvo-dashboard
exec build/src/yvo-dashboard
