#!/usr/bin/env bash
# Fresh machine to running server: installs what is missing, builds, prepares the demo home
# in demo/ (once) and runs the server on it without windows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
home="$PWD/demo"
if [ ! -e "$home/tallimo.ini" ]; then
  build/src/app/tallimo --home "$home" --init-demo
fi
exec build/src/app/tallimo --home "$home" --headless "$@"
