#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (only what is missing).
set -euo pipefail
pkgs=(cmake g++ clang libclang-rt-14-dev pkg-config make
      qt6-base-dev libgl-dev
      firebird3.0-server firebird3.0-utils firebird-dev
      libsodium-dev libgtest-dev libgmock-dev libbenchmark-dev
      dpkg-dev help2man systemd  # the Debian package: shlibdeps, manual pages, unit check
      xz-utils)  # a test database fixture (tests/db/data)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
