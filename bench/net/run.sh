#!/usr/bin/env bash
# Network benchmark of the server: NOW with 1, 50 and 200 connections
# (requests per second and latency), and the server's peak resident memory
# with 200 idle connections. Reports figures; never fails on speed.
#
#   bench/net/run.sh TALLIMO FSLOAD
#
# Environment: TOTAL requests per load run (default 50000), HOLD seconds the
# idle connections are held (default 2).
set -euo pipefail

if [[ $# -ne 2 || ! -x $1 || ! -x $2 ]]; then
  echo "usage: $0 path/to/tallimo path/to/fsload" >&2
  exit 2
fi
tallimo=$1
fsload=$2
total=${TOTAL:-50000}
hold=${HOLD:-2}

work=$(mktemp -d "${TMPDIR:-/tmp}/tallimo-bench-net.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data"
printf '[Alias]\r\nPOSPATH=%s/\r\n' "$work/data" > "$work/home/DbfAlias.cfg"
# All 200 connections come from this machine: no share per address.
printf '[Net]\r\nMaxPerAddress=0\r\n' > "$work/home/tallimo.ini"

XDG_RUNTIME_DIR="$work" "$tallimo" --home "$work/home" --headless --no-sql --port 0 --port2 0 \
  > "$work/server.out" 2> "$work/server.err" &
server_pid=$!

port=
for _ in $(seq 1 200); do
  line=$(grep -i -m1 'listening' "$work/server.out" 2>/dev/null || true)
  if [[ -n $line ]]; then
    port=$(sed -E 's/.*[Ll]istening[^0-9]*([0-9]+).*/\1/' <<<"$line")
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -z $port ]]; then
  echo "the server did not start:" >&2
  cat "$work/server.err" >&2
  exit 1
fi

status_kb() {  # status_kb FIELD: a memory figure of the server in kB
  awk -v f="$1:" '$1 == f { print $2 }' "/proc/$server_pid/status"
}

echo "server: $tallimo (pid $server_pid, port $port)"
echo "start:            VmRSS $(status_kb VmRSS) kB, VmHWM $(status_kb VmHWM) kB"

# 200 idle connections: connected, served a slot each, sending nothing.
"$fsload" --port "$port" -c 200 --hold "$hold" > "$work/hold.out" &
hold_pid=$!
for _ in $(seq 1 200); do
  grep -q '^holding' "$work/hold.out" 2>/dev/null && break
  sleep 0.05
done
sleep 0.5  # let the server take in the last accepts
echo "200 idle:         VmRSS $(status_kb VmRSS) kB, VmHWM $(status_kb VmHWM) kB"
wait "$hold_pid" || echo "(the idle connections were not held to the end)"

printf '\n%-12s %10s %10s %10s %10s %8s\n' connections requests 'req/s' 'p50 ms' 'p99 ms' errors
for c in 1 50 200; do
  per=$(( (total + c - 1) / c ))
  result=$("$fsload" --port "$port" -c "$c" -n "$per" --timeout 30 NOW || true)
  field() { grep -oE " $1=[^ ]+" <<<" $result" | cut -d= -f2; }
  printf '%-12s %10s %10s %10s %10s %8s\n' "$c" "$(field requests)" "$(field rps)" \
    "$(field p50_ms)" "$(field p99_ms)" "$(field errors)"
done
echo
echo "after the runs:   VmRSS $(status_kb VmRSS) kB, VmHWM $(status_kb VmHWM) kB"
