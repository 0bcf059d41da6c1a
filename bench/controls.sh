#!/usr/bin/env bash
# The player's controls: how closely a cap changed mid-download holds over the
# next seconds, and how far the time left shown 10 s into a steady capped
# download is from the time it really takes. nginx on loopback serves 8
# objects; the launcher's transfer (8 threads, one live cap) fetches them.
# Per round and kind it prints the measure; then the medians. Targets: the
# rate after a change within 5 % of the new cap; the time left within 20 %.
#
# Environment: OSTMERE_BENCH_RATE the first cap in bytes per second (default
# 4194304), OSTMERE_BENCH_NEW_RATE the cap it moves to (default 2097152),
# OSTMERE_BENCH_ROUNDS (default 3), OSTMERE_BENCH_DIR the scratch folder's
# parent (default $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash

cap=${OSTMERE_BENCH_RATE:-4194304}
new_cap=${OSTMERE_BENCH_NEW_RATE:-2097152}
rounds=${OSTMERE_BENCH_ROUNDS:-3}
count=8

cmake --preset bench >/dev/null
cmake --build --preset bench --target controls_bench transfer_bench >/dev/null
controls=$PWD/build/bench/bench/controls_bench
generate=$PWD/build/bench/bench/transfer_bench

work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-controls-bench.XXXXXX")
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

# The change: 5 s at the first cap and 12 s at the new one. The time left: 20 s at the first cap.
mkdir -p "$work/change/www" "$work/eta/www"
"$generate" generate "$work/change/www" "$count" $(( (cap * 5 + new_cap * 12) / count )) >"$work/change/list"
"$generate" generate "$work/eta/www" "$count" $(( cap * 20 / count )) >"$work/eta/list"
ln -s "$work/eta/www/objects"/* "$work/change/www/objects/"
nginx_serve "$work/change/www" "$work/nginx" --workers auto
echo "controls benchmark: cap $cap -> $new_cap bytes/s after 5 s; time left 10 s into 20 s at $cap; nginx on $nginx_url/"
run() {
  env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY "$controls" "$@"
}
: >"$work/ratios"; : >"$work/errors"
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/client"
  line=$(run change "$nginx_url/" "$work/change/list" "$work/client" "$cap" "$new_cap")
  echo "  round $round: $line"
  awk '{ print $NF }' <<<"$line" >>"$work/ratios"
  rm -rf "$work/client"
  line=$(run eta "$nginx_url/" "$work/eta/list" "$work/client" "$cap")
  echo "  round $round: $line"
  awk '{ print $NF }' <<<"$line" >>"$work/errors"
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf "  rate after the change / new cap: %.4f (median of %d rounds; target 0.95 to 1.05)\n" \
  "$(median <"$work/ratios")" "$rounds"
printf "  time left error at 10 s: %.4f (median of %d rounds; target -0.20 to 0.20)\n" \
  "$(median <"$work/errors")" "$rounds"
