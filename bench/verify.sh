#!/usr/bin/env bash
# The verification scan against its peers: without a cache against
# `openssl dgst -sha256` over the same files (target: at most 1.1x), with a
# fresh cache against a `find` walk printing size and times (target: at most
# 1.5x). Elapsed time is the target's measure; CPU time (user + system) is
# printed beside it because it stays steady on a busy machine. Run by
# dev/bench after the bench build; BUILD overrides the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
tree=$(mktemp -d)
out=$(mktemp)
trap 'rm -rf "$tree" "$out"' EXIT

OSTMERE_VERIFY_TREE="$tree" "$build/bench/verify_bench" \
  --benchmark_out="$out" --benchmark_out_format=csv

# The CSV: a header line naming the columns (counters last), then one row per benchmark.
awk -F, '
  $1 == "name" { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); column[$i] = i }; next }
  !("name" in column) { next }
  {
    name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name)
    real[name] = $column["real_time"]; cpu[name] = $column["cpu_ms"]
  }
  function line(label, ours, peer, target) {
    printf "%-30s elapsed %8.1f / %8.1f ms = %.2fx (target <= %.2fx)   cpu %8.1f / %8.1f ms = %.2fx\n",
           label, real[ours], real[peer], real[ours] / real[peer], target, cpu[ours], cpu[peer], cpu[ours] / cpu[peer]
  }
  END {
    line("without cache / openssl dgst:", "scan_without_cache", "openssl_dgst", 1.10)
    line("fresh cache / find walk:", "scan_with_fresh_cache", "find_walk", 1.50)
  }' "$out"
