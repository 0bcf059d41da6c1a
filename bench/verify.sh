#!/usr/bin/env bash
# The verification scan against its peers: without a cache against
# `openssl dgst -sha256` over the same files (target: at most 1.1x), with a
# fresh cache against a `find` walk printing size and times (target: at most
# 1.5x). Run by dev/bench after the bench build; BUILD overrides the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
tree=$(mktemp -d)
out=$(mktemp)
trap 'rm -rf "$tree" "$out"' EXIT

OSTMERE_VERIFY_TREE="$tree" "$build/bench/verify_bench" \
  --benchmark_out="$out" --benchmark_out_format=csv

# The CSV's data rows: name, iterations, real_time, ...
awk -F, '
  /^"?scan_without_cache/    { a = $3 }
  /^"?openssl_dgst/          { b = $3 }
  /^"?scan_with_fresh_cache/ { c = $3 }
  /^"?find_walk/             { d = $3 }
  END {
    printf "without cache / openssl dgst: %.0f ms / %.0f ms = %.2fx (target <= 1.10x)\n", a, b, a / b
    printf "fresh cache / find walk:      %.1f ms / %.1f ms = %.2fx (target <= 1.50x)\n", c, d, c / d
  }' "$out"
