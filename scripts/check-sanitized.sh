#!/usr/bin/env bash
# Keeps the sanitizer and fuzz builds working:
#   - under the address and undefined-behaviour sanitizers (build-asan): the tests labelled
#     "sanitized": the table engine, the core, the wire core and its transport, the hostile-client
#     tests against the server built the same way, the server commands and the data module.
#     LeakSanitizer is told only of the Firebird client library's one-time allocations
#     (tests/db/lsan.supp);
#   - every fuzz target built with clang (build-fuzz) and run over its committed seeds
#     (fuzz/<folder>/corpus/<target>/) for a fixed number of inputs: FUZZ_RUNS (default 20000).
# Both builds go through ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-20000}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true  # as in scripts/build.sh
fi

cmake -S . -B build-asan -DTALLIMO_DBF_ONLY=OFF -DTALLIMO_SANITIZE=ON -DTALLIMO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  "${launcher[@]}" >/dev/null
cmake --build build-asan -j2 --target sanitized_tests
(cd build-asan && ctest -L sanitized --output-on-failure -j2 --timeout 600)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTALLIMO_DBF_ONLY=ON -DTALLIMO_FUZZ=ON \
  -DTALLIMO_TESTS=OFF -DTALLIMO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for f in $(find build-fuzz/fuzz -type f -name '*_fuzz' -perm -u+x | sort); do
  name=$(basename "$f")
  seeds=fuzz/$(basename "$(dirname "$f")")/corpus/$name
  if [ ! -d "$seeds" ]; then
    echo "no seed corpus for $name in $seeds" >&2
    exit 1
  fi
  corpus="$work/$name"
  mkdir -p "$corpus"
  cp -r "$seeds"/. "$corpus"/
  start=$(date +%s)
  "$f" -runs="$runs" -seed=1 -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1 \
    || { tail -40 "$work/$name.log"; exit 1; }
  echo "fuzz run: $name, $runs inputs, $(( $(date +%s) - start )) s," \
    "$(grep -oE 'cov: [0-9]+' "$work/$name.log" | tail -1)"
done
echo "sanitized tests and fuzz runs passed"
