#!/usr/bin/env bash
# Builds the Debian packages dist/tallimo_<version>_<arch>.deb and dist/tallimo-desktop_... from
# the tree: builds into build/ with the hardening flags (scripts/build.sh -DTALLIMO_HARDEN=ON) and
# runs cpack on it. Needs the packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh -DTALLIMO_HARDEN=ON
mkdir -p dist
(cd build && cpack -G DEB -B "$PWD/../dist" >/dev/null)
rm -rf dist/_CPack_Packages
ls -1 dist/*.deb
