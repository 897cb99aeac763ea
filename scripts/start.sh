#!/usr/bin/env bash
# Installs what is needed, builds the desktop program (not the tests), and starts it;
# arguments go to the program (e.g. --setting gridApiBase=http://127.0.0.1:8080).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# after the install: it may just have put a Node of the project's own into .tools/node
source scripts/node-env.sh
scripts/build.sh yvo-dashboard
exec build/src/yvo-dashboard "$@"
