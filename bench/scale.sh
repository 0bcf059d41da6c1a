#!/usr/bin/env bash
# Game scale: what an up-to-date check, an update and a publish cost when the
# build has 10^5 files, or chunk lists as long as a 150 GB build's.
#
# Two builds, rows side by side:
#   files   OSTMERE_SCALE_FILES files (default 100,000) of 1 KiB
#   chunks  OSTMERE_SCALE_CHUNK_FILES files (default 64) whose chunk lists
#           total about OSTMERE_SCALE_CHUNKS chunks (default 1,144,000: a
#           150 GB build at the default 128 KiB), cut small with an average
#           of OSTMERE_SCALE_CHUNK_AVG bytes (default 256) so that the build
#           stays about 300 MB
# For each: the bytes and requests of an up-to-date check against the plain
# manifest a check fetched before releases (goal at most 2 KiB of bodies);
# the time of that check, cache fresh, against `find -printf` over the client
# folder (interleaved rounds, goal at most 1.3x); the packed manifest against
# its JSON (goal at most 0.6x); the peak memory of each launcher run (first
# install, check, an update of one file; goal at most 64 MiB on the chunk
# build). The chunk build's publish against `casync make` with the same
# average chunk size, one run each (goal at most 1x, peak at most 128 MiB).
#
# OSTMERE_BENCH_ROUNDS (default 5) sets the check rounds; OSTMERE_BENCH_DIR
# the scratch folder's parent. Uses the default preset's programs.
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash
root=$PWD

files=${OSTMERE_SCALE_FILES:-100000}
chunk_files=${OSTMERE_SCALE_CHUNK_FILES:-64}
chunk_count=${OSTMERE_SCALE_CHUNKS:-1144000}
chunk_avg=${OSTMERE_SCALE_CHUNK_AVG:-256}
rounds=${OSTMERE_BENCH_ROUNDS:-5}

cmake --preset default >/dev/null
cmake --build --preset default --target ostmere-launcher ostmere-publish >/dev/null
launcher=$root/build/ostmere-launcher
publisher=$root/build/ostmere-publish

work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-scale-bench.XXXXXX")
trap 'nginx_stop; rm -rf "$work"' EXIT
source bench/lib/measure.bash

# client_build DIR: the client's executable, so that every build is one a launcher accepts.
client_build() {
  mkdir -p "$1/Tessil.app/Contents/MacOS" "$1/Tessil.app/Contents/Resources/Data"
  printf '#!/bin/sh\nexit 0\n' >"$1/Tessil.app/Contents/MacOS/Tessil"
  chmod 0755 "$1/Tessil.app/Contents/MacOS/Tessil"
}

# make_files DIR COUNT SIZE: COUNT files of SIZE random bytes, 1,000 to a folder.
make_files() {
  python3 - "$@" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = os.path.join(root, "Tessil.app/Contents/Resources/Data")
for i in range(count):
    folder = os.path.join(data, "d%04d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d.pak" % i), "wb") as f:
        f.write(os.urandom(size))
PY
  find "$1" -type f -name '*.pak' -exec chmod 0644 {} +
}

# run_launcher NAME CLIENT: one `update`, its peak memory into the results.
run_launcher() {
  local name=$1 client=$2
  OSTMERE_UPDATE_URL=$nginx_url OSTMERE_GAME_DIR=$client \
    /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$launcher" update >"$work/$name.log" 2>&1 || {
    echo "$name failed:"; tail -n 20 "$work/$name.log"; exit 1; }
  echo "$name $(awk '{ printf "%s %s %.2f", $1, $2, $3 + $4 }' "$work/time.txt")" >>"$work/results"
}

# requests_of: the access log's lines since the mark in $work/mark.
log_since() { tail -n +"$(( $(cat "$work/mark") + 1 ))" "$nginx_dir/access.log"; }
mark() { sleep 0.3; wc -l <"$nginx_dir/access.log" >"$work/mark"; }

# scale_rows CASE BUILD SERVER: installs, checks and reports one build.
scale_rows() {
  local case=$1 build=$2 server=$3 client=$work/$1-client
  nginx_dir=$work/nginx-$case
  nginx_serve "$server" "$nginx_dir" --access-log
  run_launcher "$case-first-install" "$client"
  # One check to settle the cache, then the measured one.
  run_launcher "$case-check-settle" "$client"
  mark
  run_launcher "$case-check" "$client"
  sleep 0.5
  local lines requests bytes plain
  lines=$(log_since)
  requests=$(grep -c . <<<"$lines" || true)
  bytes=$(awk '{ s += $NF } END { print s + 0 }' <<<"$lines")
  plain=$(stat -c %s "$server/v1/macos-x86_64/manifest.json")
  summary_line "$case: up-to-date check, body bytes ($requests requests) / the plain manifest" \
    "$bytes B" "$plain B" "$(awk -v a="$bytes" -v b="$plain" 'BEGIN { printf "%.5f", a / b }')" "<= 2 KiB"

  for _ in $(seq 1 "$rounds"); do
    run_launcher "$case-check-round" "$client"
    measure "$case-find" "$work/find-out" find "$client" -printf '%s %T@ %C@ %p\n'
  done
  summary "$case: up-to-date check, cache fresh / find -printf" "$case-check-round" "$case-find" "<= 1.3x"

  local sha packed
  sha=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["manifest"]["sha256"])' \
    "$server/v1/macos-x86_64/release.json")
  packed=$(stat -c %s "$server/manifests/$sha")
  summary_line "$case: packed manifest / its JSON" "$packed B" "$plain B" \
    "$(awk -v a="$packed" -v b="$plain" 'BEGIN { printf "%.3f", a / b }')" "<= 0.6x"
  nginx_stop
}

# ------------------------------------------------------------- 10^5 files
echo "making $files files"
client_build "$work/files-build"
make_files "$work/files-build" "$files" 1024
measure files-publish "$work/unused" "$publisher" --version 1 "$work/files-build" "$work/files-server"
scale_rows files "$work/files-build" "$work/files-server"
record=$(stat -c %s "$work/files-client/.ostmere-installed.json")
summary_line "files: peak memory, first install / check (installed record $((record / 1024)) KiB)" \
  "$(peak_of files-first-install) MiB" "$(peak_of files-check) MiB" "-" "report"

# ----------------------------------------------------- 10^6 chunk records
bytes_per_file=$(( chunk_count * chunk_avg / chunk_files ))
echo "making $chunk_files files of $bytes_per_file bytes ($chunk_count chunks of about $chunk_avg bytes)"
client_build "$work/chunks-build"
make_files "$work/chunks-build" "$chunk_files" "$bytes_per_file"
rm -rf "$work/chunks-server"
measure chunks-publish "$work/unused" "$publisher" --chunks --chunk-size "$chunk_avg" --version 1 \
  "$work/chunks-build" "$work/chunks-server"
mkdir -p "$work/casync"
measure chunks-casync "$work/casync-out" casync make --chunk-size="$chunk_avg" \
  --store="$work/casync-out/store.castr" "$work/casync-out/build.caidx" "$work/chunks-build"
summary "chunks: publish / casync make, avg $chunk_avg (one run each)" chunks-publish chunks-casync "<= 1x"
summary_line "chunks: publish, peak memory" "$(peak_of chunks-publish) MiB" "-" "-" "<= 128 MiB"
listed=$(find "$work/chunks-server/chunk-lists" -type f | wc -l)
summary_line "chunks: chunk lists out of line ($listed), manifest bytes" \
  "$(stat -c %s "$work/chunks-server/v1/macos-x86_64/manifest.json") B" "-" "-" "report"
scale_rows chunks "$work/chunks-build" "$work/chunks-server"

# One file changed: the update fetches its list and its new chunks.
python3 - "$work/chunks-build/Tessil.app/Contents/Resources/Data/d0000/f000000.pak" <<'PY'
import os, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(4096)
    f.write(os.urandom(65536))
PY
"$publisher" --chunks --chunk-size "$chunk_avg" --version 2 "$work/chunks-build" "$work/chunks-server" >/dev/null
nginx_dir=$work/nginx-chunks-update
nginx_serve "$work/chunks-server" "$nginx_dir" --access-log
mark
run_launcher chunks-update "$work/chunks-client"
sleep 0.5
lines=$(log_since)
summary_line "chunks: update of one file, requests / body bytes" "$(grep -c . <<<"$lines") requests" \
  "$(awk '{ s += $NF } END { print s + 0 }' <<<"$lines") B" "-" "report"
nginx_stop
summary_line "chunks: peak memory, first install / check / update of one file" \
  "$(peak_of chunks-first-install) / $(peak_of chunks-check) / $(peak_of chunks-update) MiB" "-" "-" "<= 64 MiB"
