#!/usr/bin/env bash
# Every benchmark row in one run, printed as one table: row, ours, reference, ratio, goal.
#
#   bench/run-all.sh            (BUILD=folder of a build, default build/)
#
# Builds nothing: it runs the benchmark programs of an existing build (build them with
# scripts/build.sh, in RelWithDebInfo, not with the sanitizers). Each row's reference is measured in
# the same run beside ours, as the benchmark programs do: a plain loop of write(), index pages read
# again each time, a plain copy of the same files, the statements in one transaction, Redis PING, the
# rows fetched in process. The other program of the shop cannot run here: its figures, measured
# beside this engine on this machine before, are quoted in the last column. Each program's whole
# output is kept in a folder named at the end. Takes about ten minutes on two cores; never fails on
# speed (only when a program is missing or does not print its figures).
#
# Appends and seeks are counted per second of CPU time (the machine is shared: elapsed time follows
# what else runs; the programs print both).
#
# Environment: BUILD (default build), INDEX_RECORDS (records of the index table, default 200000),
# RECORDS (records of the pack table, default 1000000), MEMO_RECORDS (records of the table with
# memos, default 200000), TRACKLOG (records of TRACKLOG.DBF for SHOPPER HISTORY, default 1000000),
# REQUESTS (SHOPPER requests per figure, default 300), ROWS (DBF READ rows, default 100000).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
index_records=${INDEX_RECORDS:-200000}
records=${RECORDS:-1000000}
memo_records=${MEMO_RECORDS:-200000}
tracklog=${TRACKLOG:-1000000}
requests=${REQUESTS:-300}
rows=${ROWS:-100000}

programs=(bench/dbf/ntx_bench bench/dbf/pack_bench bench/shopper/shopper_bench bench/db/dbf_read_bench
          src/app/tallimo tools/fsload/fsload bench/net/net_hostile_bench)
for p in "${programs[@]}"; do
  if [[ ! -x $build/$p ]]; then
    echo "$build/$p is missing: build first (scripts/build.sh)" >&2
    exit 2
  fi
done

out=$(mktemp -d "${TMPDIR:-/tmp}/tallimo-bench-all.XXXXXX")
table=()
failed=0
started=$(date +%s)

# row NAME OURS REFERENCE RATIO GOAL OTHER: one line of the table
row() { table+=("$1|$2|$3|$4|$5|$6"); }

# step NAME COMMAND...: runs one benchmark program, its output in $out/NAME.out
step() {
  local name=$1
  shift
  local t0=$SECONDS
  echo "running $name: $*" >&2
  "$@" > "$out/$name.out" 2>&1 || echo "  ($name ended with status $?)" >&2
  echo "  $name: $((SECONDS - t0)) s" >&2
}

# first FILE REGEX: the first capture group of the first matching line (sed -E)
first() { sed -nE "s#$2#\\1#p" "$1" | head -n1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }
num() { awk -v a="$1" 'BEGIN { if (a == "") print "-"; else printf "%.0f", a }'; }
missing() {
  echo "  $1: figures not found in $out/$2.out" >&2
  failed=1
}

# ---- the table engine: appends, seeks, index size ----
step ntx "$build/bench/dbf/ntx_bench" "$index_records" seek,append,size
f=$out/ntx.out
seek=$(first "$f" '^random seeks, exclusive: [0-9.]+ per second elapsed \(([0-9.]+) per CPU second\).*')
seek_unkept=$(first "$f" '^random seeks, exclusive: .* with pages kept; [0-9.]+ \(([0-9.]+)\) without.*')
app=$(first "$f" '^appends with two open indexes: [0-9.]+ per second elapsed \(([0-9.]+) per CPU second\); plain.*')
app_plain=$(first "$f" '^appends with two open indexes: .*plain write\(\) of the same records: [0-9.]+ \(([0-9.]+)\).*')
ins=$(first "$f" '^index after 100000 random inserts: ([0-9]+) bytes.*')
fresh=$(first "$f" '^index after .*fresh build of the same keys: ([0-9]+) bytes.*')
[[ -n $seek && -n $app && -n $ins ]] || missing "index figures" ntx
row "Shared appends, 2 open indexes (/CPU s)" "$(num "$app")" "$(num "$app_plain") plain write()" \
  "$(ratio "$app" "$app_plain")" ">= 1.0 of the other" "68,000-77,000/s (1.1-1.35 x ours then)"
row "Random seeks, exclusive (/CPU s)" "$(num "$seek")" "$(num "$seek_unkept") pages read again" \
  "$(ratio "$seek" "$seek_unkept")" "keep" "286,000-299,000/s (ours 2.1-2.2 x)"
# Bytes do not depend on the machine: this ratio is against the other program's index itself.
row "Index size, 100,000 random inserts (bytes)" "$ins" "2836480 other program" \
  "$(ratio "$ins" 2836480)" "<= 1.0" "2,836,480 bytes; fresh build here: ${fresh:-?}"

# ---- pack ----
step pack "$build/bench/dbf/pack_bench" "$records" "$memo_records"
f=$out/pack.out
pack=$(first "$f" '^pack of .*no memo, .* files: ([0-9.]+) s \(CPU.*')
pack_bound=$(first "$f" '^pack of .*no memo, .*bound \(plain copy of the same files, same syncs\): ([0-9.]+) s.*')
mpack=$(first "$f" '^pack of .*memo file, .* files: ([0-9.]+) s \(CPU.*')
mpack_bound=$(first "$f" '^pack of .*memo file, .*bound \(plain copy of the same files, same syncs\): ([0-9.]+) s.*')
[[ -n $pack && -n $mpack ]] || missing "pack figures" pack
row "Pack, $records records, 2 indexes, no memo (s)" "$pack" "$pack_bound plain copy" \
  "$(ratio "$pack_bound" "$pack")" ">= 1.0 of the other" "0.86-1.25 s (1.3-1.8 x ours then)"
row "Pack, $memo_records records with memos (s)" "$mpack" "$mpack_bound plain copy" \
  "$(ratio "$mpack_bound" "$mpack")" ">= 0.5 of the bound" "-"

# ---- SQL: SHOPPER SEQ and DOLLARS ----
step shopper "$build/bench/shopper/shopper_bench" "$tracklog" "$requests"
f=$out/shopper.out
for what in SEQ DOLLARS; do
  limit=$(first "$f" "^$what statements in one transaction \\(limit\\) +([0-9.]+).*")
  one=$(first "$f" "^SHOPPER $what over TCP, 1 connection +([0-9.]+) .*")
  twenty=$(first "$f" "^SHOPPER $what over TCP, 20 connections +([0-9.]+) .*")
  [[ -n $limit && -n $one ]] || missing "SHOPPER $what figures" shopper
  # The median of each round's pair (server over the limit just before it), and its range.
  pairs1=$(first "$f" "^SHOPPER $what, 1 connection: median +([0-9.]+ +\([0-9.]+ to [0-9.]+\)).*")
  pairs20=$(first "$f" "^SHOPPER $what, 20 connections: median +([0-9.]+ +\([0-9.]+ to [0-9.]+\)).*")
  row "SHOPPER $what, 1 connection (req/s)" "$(num "$one")" "$(num "$limit") one sync/request" \
    "$(ratio "$one" "$limit")" ">= 0.9" "round pairs: ${pairs1:--}"
  row "SHOPPER $what, 20 connections (req/s)" "$(num "$twenty")" "$(num "$limit") one sync/request" \
    "$(ratio "$twenty" "$limit")" ">= 0.9" "round pairs: ${pairs20:--}"
done

# ---- the event loop: NOW against Redis PING ----
step net env PARTS=load bench/net/run.sh "$build/src/app/tallimo" "$build/tools/fsload/fsload" \
  "$build/bench/net/net_hostile_bench"
f=$out/net.out
for c in 1 50 200; do
  line=$(grep -E "^$c +\|" "$f" | head -n1)
  if [[ -z $line ]]; then
    missing "NOW figures at $c connections" net
    continue
  fi
  # conns | NOW req/s p50 p99 cpu | PING req/s p50 p99 cpu | ratio p99x cpux
  read -r -a w <<<"$(tr -d '|' <<<"$line")"
  row "NOW over TCP, $c conn. (req/s)" "${w[1]}" "${w[5]} Redis PING" "${w[9]}" ">= 1.0" "-"
  row "NOW over TCP, $c conn. (CPU us/req)" "${w[4]}" "${w[8]} Redis PING" "${w[11]}" "<= 1.0" "-"
done

# ---- DBF READ over TCP against the in-process fetch ----
step dbfread "$build/bench/db/dbf_read_bench" "$rows" 3
f=$out/dbfread.out
fetch=$(first "$f" '^in process, fetch only +: +([0-9.]+) rows/s.*')
tcp=$(first "$f" '^DBF READ over TCP \([0-9]+ bytes\): +([0-9.]+) rows/s.*')
[[ -n $fetch && -n $tcp ]] || missing "DBF READ figures" dbfread
row "DBF READ over TCP, $rows rows (rows/s)" "$(num "$tcp")" "$(num "$fetch") in-process fetch" \
  "$(ratio "$tcp" "$fetch")" ">= 0.6" "-"

echo
printf '%-46s | %12s | %-28s | %6s | %-19s | %s\n' row ours reference ratio goal \
  "the other program (quoted); notes"
printf '%s\n' "$(printf '%.0s-' $(seq 1 150))"
for r in "${table[@]}"; do
  IFS='|' read -r a b c d e g <<<"$r"
  printf '%-46s | %12s | %-28s | %6s | %-19s | %s\n' "$a" "$b" "$c" "$d" "$e" "$g"
done
echo
echo "ratio: ours over the reference (pack: the plain copy's time over the pack's, so higher is"
echo "better everywhere except CPU per request and index size); the reference ran in the same run."
echo "Whole outputs: $out; $(( $(date +%s) - started )) s in all; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)."
exit $failed
