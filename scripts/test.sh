#!/usr/bin/env bash
# Fresh machine to test results: installs what is missing, builds, starts a Firebird server
# on 127.0.0.1:3050 and runs every test (then the engine, core, net, commands and db tests under
# the sanitizers, and every fuzz target over its seeds for a fixed number of inputs; then the
# threaded parts under the thread sanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DTALLIMO_WERROR=ON  # warnings fail the build here
if [ -x scripts/start-firebird.sh ]; then scripts/start-firebird.sh; fi
(cd build && ctest --output-on-failure -j2 --timeout 600)
# The tests labelled "sanitized" again under the sanitizers; the fuzz targets built and run.
scripts/check-sanitized.sh
# The code several threads run at once, under the thread sanitizer.
scripts/check-threads.sh
