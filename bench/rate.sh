#!/usr/bin/env bash
# Rate-cap benchmark: the launcher's transfer (run_transfers, 8 threads
# sharing one cap) fetching from nginx on loopback for about ten seconds at
# the cap: 16 objects of cap × seconds / 16 bytes. Per round it prints the
# average rate while downloading (between the first and the last progress
# message) and over the whole call (which adds the closing sync of the
# downloads), each as a ratio to the cap; then the medians. Target: the
# downloading ratio within 5 % of 1.00.
#
# Environment: OSTMERE_BENCH_RATE the cap in bytes per second (default
# 4194304, 4 MiB/s), OSTMERE_BENCH_SECONDS the download's length at the cap
# (default 10), OSTMERE_BENCH_ROUNDS (default 3), OSTMERE_BENCH_DIR the
# scratch folder's parent (default $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash

cap=${OSTMERE_BENCH_RATE:-4194304}
seconds=${OSTMERE_BENCH_SECONDS:-10}
rounds=${OSTMERE_BENCH_ROUNDS:-3}
count=16
size=$(( cap * seconds / count ))

cmake --preset bench >/dev/null
cmake --build --preset bench --target transfer_bench >/dev/null
bench_program=$PWD/build/bench/bench/transfer_bench

work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-rate-bench.XXXXXX")
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
"$bench_program" generate "$work/www" "$count" "$size" >"$work/list"
nginx_serve "$work/www" "$work/nginx" --workers auto
echo "rate cap benchmark: $count objects of $size bytes, cap $cap bytes/s, 8 threads, nginx on $nginx_url/"
: >"$work/results"
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/client"
  /usr/bin/time -f %M -o "$work/peak.txt" env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY \
    "$bench_program" fetch "$nginx_url/" "$work/list" "$work/client" "$cap" >"$work/fetch.log" 2>&1 || {
    echo "round $round failed:"; cat "$work/fetch.log"; exit 1; }
  awk -v cap="$cap" -v round="$round" '
    / bytes in / { bytes = $3; whole = $6 }
    /^downloading rate / { rate = $3; span = $6 }
    END {
      if (!rate || !whole) { print "round " round ": no rate in the output" > "/dev/stderr"; exit 1 }
      printf "  round %d: downloading %.3f of the cap over %.2f s; whole call %.3f (%.2f s)\n",
             round, rate / cap, span, bytes / whole / cap, whole
      printf "%f %f\n", rate / cap, bytes / whole / cap >> "'"$work/results"'"
    }' "$work/fetch.log"
  cat "$work/peak.txt" >>"$work/peaks"
done
sort -n -k1,1 "$work/results" | awk -v rounds="$rounds" -v cap="$cap" '
  { d[NR] = $1 }
  END {
    median = (NR % 2) ? d[(NR + 1) / 2] : (d[NR / 2] + d[NR / 2 + 1]) / 2
    printf "  launcher downloading rate / cap: %.3f (median of %d rounds; target 0.95 to 1.05)\n", median, rounds
    printf "SUMMARY|rate: downloading rate / cap (%d threads)|%.2f MiB/s|%.2f MiB/s|%.3f|0.95 to 1.05\n",
           8, median * cap / 1048576, cap / 1048576, median
  }'
echo "SUMMARY|rate: launcher peak memory|$(sort -n "$work/peaks" | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }') MiB|||< 64 MiB"
