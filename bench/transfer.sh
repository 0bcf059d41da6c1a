#!/usr/bin/env bash
# Parallel download benchmark: the launcher's transfer (run_transfers, 8
# threads) against curl --parallel --parallel-max 8 and aria2c -j 8, all
# fetching the same objects from one nginx on loopback, for two sets:
# 16 objects of 64 MiB and 20,000 objects of 4 KiB. Prints wall time and peak
# memory (maximum resident set) of each, and the launcher's ratios to the
# faster peer. Targets: time ratio <= 1 on both sets; peak memory < 64 MiB.
# The SUMMARY rows (gathered by dev/bench) compare with curl+sync.
# The launcher's objects are on stable storage when it ends, the peers' are
# still in the page cache; so one more row, for reference, times curl
# followed by a sync of its file system ("curl+sync"), and another shows what
# the disk alone takes to make the set's bytes durable: dd writing them as one
# file with a full sync at its end ("disk"). Where "disk" is not much faster
# than curl, no program that leaves its objects on stable storage can match
# curl on that set.
#
# Environment: OSTMERE_BENCH_LARGE="count size" and OSTMERE_BENCH_SMALL="count size"
# change the sets; OSTMERE_BENCH_ROUNDS the rounds per program (default 3,
# medians reported); OSTMERE_BENCH_DIR the scratch folder's parent (default $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash
source bench/lib/measure.bash

read -r large_count large_size <<<"${OSTMERE_BENCH_LARGE:-16 67108864}"
read -r small_count small_size <<<"${OSTMERE_BENCH_SMALL:-20000 4096}"
rounds=${OSTMERE_BENCH_ROUNDS:-3}

cmake --preset bench >/dev/null
cmake --build --preset bench --target transfer_bench >/dev/null
bench_program=$PWD/build/bench/bench/transfer_bench

work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-transfer-bench.XXXXXX")
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"


run_set() {  # label, count, size
  local label=$1 count=$2 size=$3
  rm -rf "$work/www/objects" "$work/list" "$work/curl.cfg" "$work/aria2.txt"
  "$bench_program" generate "$work/www" "$count" "$size" >"$work/list"
  : >"$work/curl.cfg"; : >"$work/aria2.txt"
  while read -r sha _; do
    printf 'url = "%sobjects/%s"\noutput = "%s/curl/%s"\n' "$base" "$sha" "$work" "$sha" >>"$work/curl.cfg"
    printf '%sobjects/%s\n  out=%s\n' "$base" "$sha" "$sha" >>"$work/aria2.txt"
  done <"$work/list"
  : >"$work/results"
  local round
  for round in $(seq 1 "$rounds"); do  # interleaved, so a slow spell of the machine hits every program
    measure launcher "$work/client" env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY \
      "$bench_program" fetch "$base" "$work/list" "$work/client"
    measure curl "$work/curl" curl --silent --show-error --fail --parallel --parallel-max 8 --noproxy '*' \
      -K "$work/curl.cfg"
    measure curl+sync "$work/curl" sh -c \
      'curl --silent --show-error --fail --parallel --parallel-max 8 --noproxy "*" -K "$1" && sync -f "$2"' \
      sh "$work/curl.cfg" "$work/curl"
    measure disk "$work/disk" dd if=/dev/zero of="$work/disk/bytes" bs=1M conv=fsync status=none \
      count=$(( (count * size + 1048575) / 1048576 ))
    measure aria2c "$work/aria2" aria2c -q -j 8 --no-conf --all-proxy='' --allow-overwrite=true \
      --auto-file-renaming=false -d "$work/aria2" -i "$work/aria2.txt"
  done
  awk -v label="$label" -v rounds="$rounds" '
    { n = ++count[$1]; t[$1, n] = $2; if ($3 > m[$1]) m[$1] = $3 }
    function median(name,   i, j, k, v, tmp) {
      k = count[name]
      for (i = 1; i <= k; i++) v[i] = t[name, i]
      for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
      return (k % 2) ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
    }
    END {
      rows = split("launcher curl aria2c curl+sync disk", names, " ")
      for (i = 1; i <= rows; i++) med[names[i]] = median(names[i])
      best = (med["curl"] < med["aria2c"]) ? med["curl"] : med["aria2c"]
      printf "%s (median of %d rounds; peak memory the largest)\n", label, rounds
      for (i = 1; i <= rows; i++) { n = names[i]; printf "  %-9s %8.2f s  %8.1f MiB peak\n", n, med[n], m[n] / 1024 }
      printf "  launcher / faster peer: time %.2f, peak memory %.1f MiB (target: time <= 1.00, memory < 64 MiB)\n",
             (best > 0 ? med["launcher"] / best : 0), m["launcher"] / 1024
      printf "  launcher / curl+sync (both on stable storage): time %.2f\n",
             (med["curl+sync"] > 0 ? med["launcher"] / med["curl+sync"] : 0)
    }' "$work/results"
  summary "transfer: launcher / curl+sync, $label" launcher curl+sync "≤ 1.00"
  summary "transfer: launcher / curl (page cache only), $label" launcher curl "reference"
  summary_line "transfer: launcher peak memory, $label" "$(peak_of launcher) MiB" "" "" "< 64 MiB"
  rm -rf "$work/www/objects"
}

nginx_serve "$work/www" "$work/nginx" --workers auto
base=$nginx_url/
echo "transfer benchmark (nginx on $base, 8 parallel downloads each)"
run_set "$large_count objects of $large_size bytes" "$large_count" "$large_size"
run_set "$small_count objects of $small_size bytes" "$small_count" "$small_size"
