#!/usr/bin/env bash
# Network benchmark of the server, with Redis beside it as the reference for the event loop:
#   - NOW on the server and PING on redis-server, measured in the same run by the same load
#     generator (fsload) at 1, 50 and 200 connections: requests per second, p50, p99 and the
#     ratio NOW / PING; each figure is the median of ROUNDS alternating rounds;
#   - the server's resident memory with 200 idle connections;
#   - the hostile runs (net_hostile_bench): peak memory growth during each, what the server did,
#     and how long another client waited for NOW meanwhile.
# Reports figures; never fails on speed.
#
#   bench/net/run.sh TALLIMO FSLOAD HOSTILE_BENCH
#
# Environment: TOTAL requests per load run (default 40000), ROUNDS (default 3), HOLD seconds the
# idle connections are held (default 2), REDIS (default redis-server; package redis-server),
# PARTS (any of memory, load, hostile; default all three), BEFORE (another build of tallimo, e.g.
# the one before a change: measured in the same alternating rounds, with the ratio of the two).
set -euo pipefail

if [[ $# -ne 3 || ! -x $1 || ! -x $2 || ! -x $3 ]]; then
  echo "usage: $0 path/to/tallimo path/to/fsload path/to/net_hostile_bench" >&2
  exit 2
fi
tallimo=$1
fsload=$2
hostile=$3
total=${TOTAL:-40000}
rounds=${ROUNDS:-3}
hold=${HOLD:-2}
redis=${REDIS:-redis-server}
parts=" ${PARTS:-memory load hostile} "
before=${BEFORE:-}
if [[ -n $before && ! -x $before ]]; then
  echo "BEFORE is not a program: $before" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tallimo-bench-net.XXXXXX")
server_pid=
before_pid=
redis_pid=
stop() {  # stop PID: ends a process this script started
  if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$server_pid"
  stop "$before_pid"
  stop "$redis_pid"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data"

# start_server PROGRAM NAME: PROGRAM on free ports with a home of its own under NAME; sets
# started_pid and port
start_server() {
  local dir="$work/$2"
  mkdir -p "$dir/home" "$dir/run"
  printf '[Alias]\r\nPOSPATH=%s/\r\n' "$work/data" > "$dir/home/DbfAlias.cfg"
  # All 200 connections come from this machine: no share per address.
  printf '[Net]\r\nMaxPerAddress=0\r\n' > "$dir/home/tallimo.ini"
  # XDG_RUNTIME_DIR: the single-instance guard of this server only.
  XDG_RUNTIME_DIR="$dir/run" "$1" --home "$dir/home" --headless --no-sql --port 0 --port2 0 \
    --http-port 0 > "$dir/server.out" 2> "$dir/server.err" &
  started_pid=$!
  port=
  for _ in $(seq 1 400); do
    if line=$(grep -m1 'listening on ports' "$dir/server.out" 2>/dev/null); then
      port=$(sed -E 's/.*ports ([0-9]+) and.*/\1/' <<<"$line")
      break
    fi
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z $port ]]; then
    echo "the server did not start:" >&2
    cat "$dir/server.err" >&2
    exit 1
  fi
}

free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  exit 1
}

start_redis() {
  if ! command -v "$redis" >/dev/null 2>&1; then
    echo "redis-server not found (Debian package redis-server): no reference figures" >&2
    return 1
  fi
  redis_port=$(free_port)
  "$redis" --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
    --daemonize no --logfile "$work/redis.log" &
  redis_pid=$!
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$redis_port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "redis-server did not start" >&2
  return 1
}

status_kb() {  # status_kb FIELD: a memory figure of the server in kB
  awk -v f="$1:" '$1 == f { print $2 }' "/proc/$server_pid/status"
}

# The CPU time of PID in nanoseconds: the run time of all its threads (finer than the clock ticks
# of /proc/PID/stat).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%.0f", t }'; }

# load PID PORT C REQUEST: one fsload run; prints "rps p50 p99 cpu-us-per-request" (the CPU
# time the server spent per request: less disturbed by a busy machine than the rate)
load() {
  local per=$(( (total + $3 - 1) / $3 ))
  local result t0 t1
  t0=$(cpu_ns "$1")
  result=$("$fsload" --port "$2" -c "$3" -n "$per" --timeout 30 "$4" 2>/dev/null || true)
  t1=$(cpu_ns "$1")
  local rps p50 p99 n
  rps=$(grep -oE 'rps=[^ ]+' <<<"$result" | cut -d= -f2)
  p50=$(grep -oE 'p50_ms=[^ ]+' <<<"$result" | cut -d= -f2)
  p99=$(grep -oE 'p99_ms=[^ ]+' <<<"$result" | cut -d= -f2)
  n=$(grep -oE 'requests=[^ ]+' <<<"$result" | cut -d= -f2)
  local us
  us=$(awk -v t=$((t1 - t0)) -v n="${n:-0}" 'BEGIN { printf "%.1f", (n > 0 ? t / 1e3 / n : 0) }')
  echo "${rps:-0} ${p50:-0} ${p99:-0} $us"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

start_server "$tallimo" server
server_pid=$started_pid
echo "server: $tallimo (pid $server_pid, port $port); $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n $before ]]; then
  server_port=$port
  start_server "$before" before
  before_pid=$started_pid before_port=$port
  port=$server_port
  echo "before: $before (pid $before_pid, port $before_port)"
fi

if [[ $parts == *" memory "* ]]; then
  echo "start:              VmRSS $(status_kb VmRSS) kB"
  # 200 idle connections: connected, served a slot each, sending nothing.
  "$fsload" --port "$port" -c 200 --hold "$hold" > "$work/hold.out" &
  hold_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^holding' "$work/hold.out" 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.5  # let the server take in the last accepts
  echo "200 idle:           VmRSS $(status_kb VmRSS) kB"
  wait "$hold_pid" || echo "(the idle connections were not held to the end)"
fi

div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
col() { cut -d' ' -f"$1" "$2" | median; }

if [[ $parts == *" load "* ]]; then
  have_redis=0
  if start_redis; then have_redis=1; fi
  echo
  printf '%-6s | %10s %7s %7s %7s | %10s %7s %7s %7s | %6s %6s %6s\n' conns 'NOW req/s' 'p50 ms' \
    'p99 ms' 'cpu us' 'PING req/s' 'p50 ms' 'p99 ms' 'cpu us' ratio 'p99 x' 'cpu x'
  : > "$work/before.table"
  for c in 1 50 200; do
    : > "$work/now"
    : > "$work/ping"
    : > "$work/before.load"
    for _ in $(seq 1 "$rounds"); do
      load "$server_pid" "$port" "$c" NOW >> "$work/now"
      if [[ $have_redis == 1 ]]; then load "$redis_pid" "$redis_port" "$c" PING >> "$work/ping"; fi
      if [[ -n $before ]]; then load "$before_pid" "$before_port" "$c" NOW >> "$work/before.load"; fi
    done
    n_rps=$(col 1 "$work/now") n_p50=$(col 2 "$work/now") n_p99=$(col 3 "$work/now")
    n_cpu=$(col 4 "$work/now")
    if [[ $have_redis == 1 ]]; then
      r_rps=$(col 1 "$work/ping") r_p50=$(col 2 "$work/ping") r_p99=$(col 3 "$work/ping")
      r_cpu=$(col 4 "$work/ping")
      ratio=$(div "$n_rps" "$r_rps") p99x=$(div "$n_p99" "$r_p99") cpux=$(div "$n_cpu" "$r_cpu")
    else
      r_rps=- r_p50=- r_p99=- r_cpu=- ratio=- p99x=- cpux=-
    fi
    printf '%-6s | %10s %7s %7s %7s | %10s %7s %7s %7s | %6s %6s %6s\n' "$c" "$n_rps" "$n_p50" \
      "$n_p99" "$n_cpu" "$r_rps" "$r_p50" "$r_p99" "$r_cpu" "$ratio" "$p99x" "$cpux"
    if [[ -n $before ]]; then
      b_rps=$(col 1 "$work/before.load") b_cpu=$(col 4 "$work/before.load")
      b_ratio=- b_cpux=-
      if [[ $have_redis == 1 ]]; then
        b_ratio=$(div "$b_rps" "$r_rps") b_cpux=$(div "$b_cpu" "$r_cpu")
      fi
      printf '%-6s | %10s %7s | %6s %6s | %10s %7s | %6s %6s | %6s %6s\n' "$c" "$b_rps" "$b_cpu" \
        "$b_ratio" "$b_cpux" "$n_rps" "$n_cpu" "$ratio" "$cpux" "$(div "$n_rps" "$b_rps")" \
        "$(div "$n_cpu" "$b_cpu")" >> "$work/before.table"
    fi
  done
  echo "(ratio: NOW req/s over PING req/s; p99 x and cpu x: NOW over PING; cpu us: the server's"
  echo " CPU time per request; medians of $rounds alternating rounds)"
  if [[ -n $before ]]; then
    echo
    echo "before ($before) and after ($tallimo), in the same rounds:"
    printf '%-6s | %10s %7s | %6s %6s | %10s %7s | %6s %6s | %6s %6s\n' conns 'before r/s' 'cpu us' \
      ratio 'cpu x' 'after r/s' 'cpu us' ratio 'cpu x' 'a/b' 'cpu a/b'
    cat "$work/before.table"
    echo "(ratio and cpu x: over PING; a/b: after req/s over before; cpu a/b: after CPU per request over before)"
  fi
  stop "$redis_pid"
  redis_pid=
  echo
  echo "after the load:     VmRSS $(status_kb VmRSS) kB, VmHWM $(status_kb VmHWM) kB"
fi

if [[ $parts == *" hostile "* ]]; then
  echo
  "$hostile" "$port" "$server_pid" "$work/data"
  echo
  echo "after the hostile runs: VmRSS $(status_kb VmRSS) kB; crash reports written: $(ls "$work/data/Debug" 2>/dev/null | grep -c '^crash-' || true)"
fi
