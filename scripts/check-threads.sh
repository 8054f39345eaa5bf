#!/usr/bin/env bash
# The tests of the code that several threads run at once, built with the thread sanitizer
# (build-tsan) and run with every report fatal: the named locks and the worker pool (net_test),
# the transport (transport_test), the SQL executor with its time-outs, lost attachments and
# transactions (db_test, db_server_test against the Firebird server on 127.0.0.1:3050), and the
# SHOPPER handlers (shopper_test). The Firebird libraries are not built with the sanitizer:
# tests/tsan.supp names what it cannot see into, and the lock-order check stays off for the
# programs that load them (their engine nests more locks than the check can follow). Tests that
# go through the graphics library's event queue across threads are not here: it is not built
# with the sanitizer either, and its locks are invisible to it.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true  # as in scripts/build.sh
fi
cmake -S . -B build-tsan -DTALLIMO_TSAN=ON -DTALLIMO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${launcher[@]}" >/dev/null
cmake --build build-tsan -j2 --target net_test transport_test db_test db_server_test shopper_test
supp=$PWD/tests/tsan.supp
run() {  # run DETECT_DEADLOCKS TEST
  echo "thread sanitizer: $2"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 detect_deadlocks=$1 suppressions=$supp" \
    "build-tsan/tests/$2" --gtest_brief=1
}
run 1 net/net_test
run 1 net/transport_test
run 0 db/db_test
run 0 db/db_server_test
run 0 shopper/shopper_test
echo "thread sanitizer runs passed"
