#!/usr/bin/env bash
# The verification scan against its peers, in rounds that run every program
# once each (medians of the rounds; a slow spell of the machine hits all).
#
# Without a cache the scan hashes every byte; peers: `openssl dgst -sha256`
# over the same files as one process at a time, and in parallel through
# `xargs -P$(nproc)`. Targets: at most 0.6x the single process, at most 1.05x
# the parallel one, for 20,000 files of 64 KiB and for 4 files of 512 MiB.
# With a fresh cache it takes only each file's status; peer: a `find` walk
# printing size and two times. Target: at most 1.3x. Peak memory (maximum
# resident set of the whole program) under 64 MiB.
#
# The scan's time is the program's own measure of loading the cache and
# scanning (verify_bench); the peers' is the wall time of the whole command.
# The trees are written once, before the rounds, and stay in the page cache.
#
# Environment: OSTMERE_BENCH_ROUNDS (default 5); OSTMERE_VERIFY_SMALL="count
# size" and OSTMERE_VERIFY_LARGE="count size" change the sets; BUILD names an
# already built folder instead of the bench preset's; OSTMERE_BENCH_DIR the
# scratch folder's parent (default $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."

read -r small_count small_size <<<"${OSTMERE_VERIFY_SMALL:-20000 65536}"
read -r large_count large_size <<<"${OSTMERE_VERIFY_LARGE:-4 536870912}"
rounds=${OSTMERE_BENCH_ROUNDS:-5}
build=${BUILD:-}
if [ -z "$build" ]; then
  build=build/bench
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target verify_bench >/dev/null
fi
bench_program=$PWD/$build/bench/verify_bench
cores=$(nproc)

work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-verify-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# timed NAME COMMAND...: runs COMMAND and appends "NAME seconds peak_kib" to
# $work/results. The seconds are the command's own "seconds" line when it
# prints one, else the wall time around it.
timed() {
  local name=$1; shift
  local start end seconds
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/peak.txt" "$@" >"$work/out.txt" 2>&1 || {
    echo "$name failed:"; tail -n 20 "$work/out.txt"; exit 1; }
  end=$(date +%s%N)
  seconds=$(awk '$1 == "seconds" { print $2 }' "$work/out.txt")
  [ -n "$seconds" ] || seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
  echo "$name $seconds $(tail -n 1 "$work/peak.txt")" >>"$work/results"
}

median_of() {  # NAME
  awk -v n="$1" '$1 == n { print $2 }' "$work/results" | sort -g | awk '
    { v[NR] = $1 }
    END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# summary JOB OURS PEER TARGET: the medians, their ratio, and the line dev/bench gathers.
summary() {
  local ours peer ratio
  ours=$(median_of "$2") peer=$(median_of "$3")
  ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  printf '  %-58s %8.3f s / %8.3f s = %s (target %s)\n' "$1" "$ours" "$peer" "$ratio" "$4"
  echo "SUMMARY|verify: $1|$ours s|$peer s|$ratio|$4"
}

run_set() {  # LABEL COUNT SIZE WITH_CACHE
  local label=$1 count=$2 size=$3 with_cache=$4
  local tree=$work/tree manifest=$work/manifest.json
  rm -rf "$tree" "$work/results"
  "$bench_program" generate "$tree" "$manifest" "$count" "$size"
  # The peers get the files in the scan's order, in as few calls as xargs
  # allows (each openssl start costs), and the parallel one an equal share per
  # core.
  local per_call=$(( (count + cores - 1) / cores ))
  (cd "$tree" && find Tessil.app -type f -print0 | sort -z >"$work/files")
  if [ "$with_cache" = yes ]; then "$bench_program" save-cache "$tree" "$manifest"; fi

  local round
  for round in $(seq 1 "$rounds"); do
    timed scan "$bench_program" scan "$tree" "$manifest"
    timed dgst sh -c 'cd "$1" && xargs -0 openssl dgst -sha256 <"$2" >/dev/null' sh "$tree" "$work/files"
    timed dgst-parallel sh -c 'cd "$1" && xargs -0 -n "$3" -P "$4" openssl dgst -sha256 <"$2" >/dev/null' \
      sh "$tree" "$work/files" "$per_call" "$cores"
    if [ "$with_cache" = yes ]; then
      timed scan-cached "$bench_program" scan "$tree" "$manifest" --fresh-cache
      timed find find "$tree/Tessil.app" -printf '%s %T@ %C@\n'
    fi
  done

  echo "$label, median of $rounds rounds, $cores cores"
  summary "scan without cache / openssl dgst ($label)" scan dgst "≤ 0.60"
  summary "scan without cache / openssl dgst -P$cores ($label)" scan dgst-parallel "≤ 1.05"
  if [ "$with_cache" = yes ]; then
    summary "scan with a fresh cache / find -printf ($label)" scan-cached find "≤ 1.30"
  fi
  local peak
  peak=$(awk '($1 == "scan" || $1 == "scan-cached") && $3 > m { m = $3 } END { printf "%.1f", m / 1024 }' \
    "$work/results")
  printf '  %-58s %8s MiB (target < 64 MiB)\n' "scan peak memory ($label)" "$peak"
  echo "SUMMARY|verify: scan peak memory ($label)|$peak MiB|||< 64 MiB"
  rm -rf "$tree"
}

kib() { echo "$(( $1 / 1024 )) KiB"; }
mib() { echo "$(( $1 / 1048576 )) MiB"; }
run_set "$small_count × $(kib "$small_size")" "$small_count" "$small_size" yes
run_set "$large_count × $(mib "$large_size")" "$large_count" "$large_size" no
