#!/usr/bin/env bash
# Manifest reading: read_manifest + validate_manifest on a generated
# 100,000-entry manifest (about 19 MB) against simdjson's on-demand parser
# walking the same bytes and touching every value without building anything,
# and the peak memory that one read and validation add, against the manifest's
# size. Targets: at most 3x the floor's time; at most 3x the manifest's size.
#
# Every timed row runs 5 times, the rows' repetitions shuffled together
# (Google Benchmark's random interleaving), so a slow spell of the machine
# hits every row; the medians are compared. Each target ends in one line
# "SUMMARY|<job>|<ours>|<peer>|<ratio>|<target>" for dev/bench.
#
# Two floors are shown. The one-shot floor starts, as read_manifest does, from
# the bytes in a string: it makes the padded copy and the parser's buffers for
# each document, and on this machine the first touch of that fresh memory costs
# most of its time. The warm floor reuses one padded copy and one parser, so it
# times only the indexing and the walk. The target is checked against the
# one-shot floor; the warm ratio is printed beside it.
#
# Deep rows: read+validate of manifests whose size is in path components, not
# entries (one path of N components, one of non-ASCII letters, N/1000 paths of
# 1,000, one link N deep with N/10 links through it), at N = 100k, 400k and
# 1.6M, each round starting from memory the process has not touched. Target:
# linear, so each 4x step of N costs at most 6x (a quadratic validation would
# cost 16x).
# OSTMERE_BENCH_BUILD_DIR names an already built folder to use instead of the preset's.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${OSTMERE_BENCH_BUILD_DIR:-}
if [ -z "$build" ]; then
  build=build/bench
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target manifest_bench >/dev/null
fi
bin=$build/bench/manifest_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Rounds interleaved, so that a slow spell of the machine hits every row.
"$bin" --benchmark_filter=-BM_Deep --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/times.json" 2>/dev/null
"$bin" --benchmark_filter=BM_Deep --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/deep.json" 2>/dev/null
"$bin" --write "$work/manifest.json"
"$bin" --peak-memory "$work/manifest.json" >"$work/memory.txt"

python3 - "$work/times.json" "$work/memory.txt" "$work/deep.json" <<'PY'
import json, sys
times = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        times[b["run_name"]] = b["cpu_time"]
memory = dict(line.split() for line in open(sys.argv[2]))
floor = times["BM_SimdjsonFloorOneShot"]
warm = times["BM_SimdjsonFloor"]
for name in ("BM_SimdjsonFloor", "BM_SimdjsonFloorOneShot", "BM_ReadManifest", "BM_ValidateManifest",
             "BM_ReadAndValidateManifest", "BM_WriteManifest"):
    print(f"{name:28} {times[name]:8.2f} ms cpu")
ratio = times["BM_ReadAndValidateManifest"] / floor
print(f"read+validate / one-shot floor: {ratio:.2f}x (target <= 3x) {'ok' if ratio <= 3 else 'ABOVE TARGET'}; "
      f"/ warm floor: {times['BM_ReadAndValidateManifest'] / warm:.2f}x")
# The lines dev/bench gathers into its closing table.
print(f"SUMMARY|manifest: read+validate / one-shot simdjson floor (100k entries)|"
      f"{times['BM_ReadAndValidateManifest']:.1f} ms|{floor:.1f} ms|{ratio:.2f}|≤ 3.00")
size = int(memory["manifest_bytes"])
added = int(memory["added_peak_bytes"])
mem_ratio = added / size
print(f"peak memory added: {added / 2**20:.1f} MiB for a {size / 2**20:.1f} MiB manifest = {mem_ratio:.2f}x "
      f"(target <= 3x) {'ok' if mem_ratio <= 3 else 'ABOVE TARGET'}")
print(f"SUMMARY|manifest: peak memory added by read+validate ({size / 2**20:.1f} MiB manifest)|"
      f"{added / 2**20:.1f} MiB|||< 64 MiB")

deep = {}
for b in json.load(open(sys.argv[3]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        shape, components = b["run_name"].split("/")[1:3]
        deep.setdefault(shape, []).append((int(components), b["cpu_time"], int(b["bytes"])))
print("deep shapes, read+validate (median ms cpu; ratio to the size before, for 4x the components):")
worst = 0.0
for shape, rows in deep.items():
    rows.sort()
    for i, (components, ms, size) in enumerate(rows):
        step = ms / rows[i - 1][1] if i else None
        if step:
            worst = max(worst, step)
        print(f"  {shape:18} {components:>9} components {size / 2**20:6.1f} MiB {ms:9.1f} ms "
              f"{ms * 1e6 / components:7.0f} ns/component" + (f"  x{step:.1f}" if step else ""))
print(f"largest step: x{worst:.1f} for 4x the components (target <= 6x, linear 4x, quadratic 16x) "
      f"{'ok' if worst <= 6 else 'ABOVE TARGET'}")
PY
