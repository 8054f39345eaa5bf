#!/usr/bin/env bash
# Keeps the sanitizer and fuzz builds working: the table engine's tests under address and
# undefined-behaviour sanitizers, and every fuzz target built with clang and run briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -DTALLIMO_DBF_ONLY=ON -DTALLIMO_SANITIZE=ON -DTALLIMO_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j2
(cd build-asan && ctest --output-on-failure -j2 --timeout 600)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTALLIMO_DBF_ONLY=ON -DTALLIMO_FUZZ=ON \
  -DTALLIMO_TESTS=OFF -DTALLIMO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for f in $(find build-fuzz/fuzz -type f -name '*_fuzz' -perm -u+x); do
  name=$(basename "$f")
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds=fuzz/$(basename "$(dirname "$f")")/corpus
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzz smoke run: $name"
  "$f" -runs=2000 -max_total_time=30 "$corpus" >"$work/$name.log" 2>&1 || { tail -40 "$work/$name.log"; exit 1; }
done
echo "sanitized tests and fuzz smoke runs passed"
