#!/usr/bin/env bash
# Builds the Debian package dist/tallimo_<version>_<arch>.deb from the tree: builds into build/
# (scripts/build.sh) and runs cpack on it. Needs the packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
mkdir -p dist
(cd build && cpack -G DEB -B "$PWD/../dist" >/dev/null)
rm -rf dist/_CPack_Packages
ls -1 dist/*.deb
