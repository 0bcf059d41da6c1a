#!/usr/bin/env bash
# Publishing at game scale: `ostmere-publish --chunks` of one large random
# file at a small average chunk size (1K over 400 MiB gives the chunk count
# of a 51 GB build at the default 128K), against `casync make` of the same
# file at the same average chunk size (chunks AVG/4 to 4 x AVG for both), each
# writing its store from nothing. Targets: publishing takes at most casync's
# time (median of interleaved rounds), and its peak memory (the maximum
# resident set, /usr/bin/time %M) stays at most 128 MiB.
#
# OSTMERE_PUBLISH_BENCH_MIB sets the file size (default 400),
# OSTMERE_PUBLISH_BENCH_CHUNK the average chunk size (default 1K),
# OSTMERE_PUBLISH_BENCH_ROUNDS the rounds (default 3), and
# OSTMERE_BENCH_BUILD_DIR an already built folder holding ostmere-publish.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${OSTMERE_BENCH_BUILD_DIR:-}
if [ -z "$build" ]; then
  build=build/bench
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target ostmere-publish >/dev/null
fi
publisher=$(cd "$build" && pwd)/ostmere-publish
command -v casync >/dev/null || { echo "casync is missing (./dev/setup installs it)"; exit 1; }

mib=${OSTMERE_PUBLISH_BENCH_MIB:-400}
chunk=${OSTMERE_PUBLISH_BENCH_CHUNK:-1K}
rounds=${OSTMERE_PUBLISH_BENCH_ROUNDS:-3}
chunk_bytes=$(numfmt --from=iec "$chunk")

work=$(mktemp -d "${TMPDIR:-/tmp}/ostmere-publish-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/lib/measure.bash
: >"$work/results"

data=$work/build/Tessil.app/Contents/Resources/Data
mkdir -p "$data" "$work/build/Tessil.app/Contents/MacOS"
printf '#!/bin/sh\n' >"$work/build/Tessil.app/Contents/MacOS/Tessil"
chmod 0755 "$work/build/Tessil.app/Contents/MacOS/Tessil"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$data/big.pak"

for round in $(seq 1 "$rounds"); do  # interleaved, so a slow spell of the machine hits both
  measure publish "$work/server" "$publisher" --chunks --chunk-size "$chunk" --version 1 "$work/build" "$work/server"
  measure casync "$work/store" casync make --chunk-size="$chunk_bytes" --store="$work/store/store.castr" \
    "$work/store/index.caibx" "$data/big.pak"
  echo "round $round: $(tail -n 2 "$work/results" | awk '{ printf "%s %s s (%.0f MiB)  ", $1, $2, $3 / 1024 }')"
done

echo "${mib} MiB at ${chunk}: publish $(median_of publish) s ($(median_of publish 4) s of processor)," \
  "casync make $(median_of casync) s ($(median_of casync 4) s of processor); median of $rounds rounds"
summary "publish --chunks ${mib} MiB at ${chunk}: time" publish casync "<= 1.00 (casync make)"
summary_line "publish --chunks ${mib} MiB at ${chunk}: peak memory" "$(peak_of publish) MiB" \
  "$(peak_of casync) MiB" "-" "<= 128 MiB"
