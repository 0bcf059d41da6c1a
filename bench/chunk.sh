#!/usr/bin/env bash
# The chunk route's work per core, in MB/s of input by CPU time (steady on a
# busy machine) and by elapsed time: cutting at the default chunk size,
# SHA-256 of the same bytes for scale, and zstd at the publisher's default
# level. Run by dev/bench after the bench build; BUILD overrides the build
# folder, OSTMERE_CHUNK_BENCH_MIB the input size (default 256).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$build/bench/chunk_bench" --benchmark_out="$out" --benchmark_out_format=json >/dev/null

python3 - "$out" <<'PY'
import json, sys
for run in json.load(open(sys.argv[1]))["benchmarks"]:
    name = run["name"].split("/")[0]
    mb = run["bytes_per_second"] / 1e6
    line = f"{name:<10} {mb * run['real_time'] / run['cpu_time']:8.0f} MB/s by CPU time   {mb:8.0f} MB/s elapsed"
    if "stored_ratio" in run:
        line += f"   stored {run['stored_ratio']:.3f} of the input"
    print(line)
PY
