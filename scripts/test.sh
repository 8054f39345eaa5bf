#!/usr/bin/env bash
# Fresh machine to test results: installs what is missing, builds, starts a Firebird server
# on 127.0.0.1:3050 and runs every test (then the engine's tests under sanitizers and a short
# run of every fuzz target).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [ -x scripts/start-firebird.sh ]; then scripts/start-firebird.sh; fi
(cd build && ctest --output-on-failure -j2 --timeout 600)
# The table engine's tests again under the sanitizers, and the fuzz targets built and run briefly.
scripts/check-sanitized.sh
