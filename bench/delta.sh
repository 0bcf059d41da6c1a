#!/usr/bin/env bash
# Update of a game-like pack, with the real programs, from nginx on loopback.
#
# The pair (bench/delta_bench.cpp): one pack file of mixed assets, half of
# them compressible, and its next version with 2 % of the assets rewritten,
# 1 % inserted and 1 % removed. An installed client holds the old version;
# each row brings the pack to the new one:
#   chunks      `ostmere-launcher update` from the build published with
#               --chunks at the publisher's default chunk size
#   objects     the same from the build published without --chunks
#   zsync       `zsync -i OLD` against `zsyncmake` of the new pack
#   casync      `casync extract --seed=OLD` from `casync make`'s chunk store
#   chunks-SIZE the launcher again, published with --chunk-size SIZE
#   floor       what any delta costs here at least: hashing the old pack and
#               the new one, and writing the new pack durably
#   renamed     the launcher, when the new build only renames the old pack
#               (its result is the old pack under the new name)
#   second-install  the launcher into an empty folder with --seed-folder of
#               another install of the new build
# Per row: the bytes nginx sent (its access log), wall time and peak memory
# (maximum resident set, /usr/bin/time %M); rounds interleave the rows and
# the medians are shown. Then a compressed first install (the launcher into
# an empty folder from the default --chunks build): bytes against the pack's
# size. For each chunk size, the manifest's size and what it comes to for a
# 20 GB build (10^9 bytes a GB); and, from `delta_bench plan` (the chunker
# alone, no server), the least an update by chunks fetches at more sizes.
# The launcher syncs what it writes and the peers do not: a line gives what
# writing the pack durably costs the disk alone. Targets: at the default
# chunk size, bytes at most 1.25 × casync's and time at most the faster of
# zsync and casync; bytes at most casync's at 64K; the launcher's peak memory
# under 64 MiB. Each target ends in a line
# "SUMMARY|<job>|<ours>|<peer>|<ratio>|<target>".
#
# Environment: OSTMERE_BENCH_DELTA_SIZE the pack's size (default 1G; IEC
# suffixes as numfmt reads them; scaled down, and said so, when the scratch
# folder lacks 16 times that), OSTMERE_BENCH_CHUNK_SIZES the sizes tried
# besides the default (default "64K 256K 1M"; one equal to the default is
# skipped), OSTMERE_BENCH_PLAN_SIZES the sizes of the chunker-alone lines
# (default "64K 128K 256K 512K 1M"), OSTMERE_BENCH_ROUNDS (default 3),
# OSTMERE_BENCH_DIR the scratch folder's parent (default $TMPDIR or /tmp).
# Uses the default preset's build/ostmere-launcher and build/ostmere-publish,
# the bench preset's delta_bench (built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash
root=$PWD

for tool in zsync zsyncmake casync numfmt openssl; do
  command -v "$tool" >/dev/null || { echo "delta benchmark: $tool is missing (./dev/setup installs it)" >&2; exit 1; }
done

size=$(numfmt --from=iec "${OSTMERE_BENCH_DELTA_SIZE:-1G}")
read -r -a sweep <<<"${OSTMERE_BENCH_CHUNK_SIZES:-64K 256K 1M}"
read -r -a plan_sizes <<<"${OSTMERE_BENCH_PLAN_SIZES:-64K 128K 256K 512K 1M}"
rounds=${OSTMERE_BENCH_ROUNDS:-3}

cmake --preset bench >/dev/null
cmake --build --preset bench --target delta_bench >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target ostmere-launcher ostmere-publish >/dev/null
generator=$root/build/bench/bench/delta_bench
launcher=$root/build/ostmere-launcher
publisher=$root/build/ostmere-publish

work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-delta-bench.XXXXXX")
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

# Two builds, the old server, a server per chunk size (objects shared by
# hard links), the zsync and casync copies, the installed client, a client
# being updated with its staged file: about 12 copies of the pack at the peak.
free=$(( $(df -Pk "$work" | awk 'NR == 2 { print $4 }') * 1024 ))
if [ -z "${OSTMERE_BENCH_DELTA_SIZE:-}" ] && [ "$free" -lt $(( 16 * size )) ]; then
  size=$(( free / 16 / 1048576 * 1048576 ))
  echo "only $(( free / 1048576 )) MiB free in $(dirname "$work"): the pack scaled down to $(( size / 1048576 )) MiB"
fi

pack_path=Tessil.app/Contents/Resources/Data/assets.pack
for version in old new; do
  mkdir -p "$work/$version/Tessil.app/Contents/MacOS" "$work/$version/Tessil.app/Contents/Resources/Data"
  printf '#!/bin/sh\nexit 0\n' >"$work/$version/Tessil.app/Contents/MacOS/Tessil"
  chmod 0755 "$work/$version/Tessil.app/Contents/MacOS/Tessil"
done
old_pack=$work/old/$pack_path
new_pack=$work/new/$pack_path
"$generator" generate "$old_pack" "$new_pack" "$size" >"$work/pair.txt"
new_content=$(awk '/^new content:/ { print $3 }' "$work/pair.txt")
new_size=$(stat -c %s "$new_pack")

www=$work/www
: >"$work/setup.txt"
# timed NAME COMMAND...: one run of a preparing step, its seconds kept for the table.
timed() {
  local name=$1; shift
  local log=$work/${name// /_}.log
  /usr/bin/time -f "%e" -o "$work/time.txt" "$@" >"$log" 2>&1 || { echo "$name failed:"; tail -n 20 "$log"; exit 1; }
  echo "$name $(cat "$work/time.txt")" >>"$work/setup.txt"
}
"$publisher" --version old "$work/old" "$www/old" >/dev/null
# The old build with its pack under another name.
renamed_path=Tessil.app/Contents/Resources/Data/assets-renamed.pack
cp -al "$work/old" "$work/renamed"
mv "$work/renamed/$pack_path" "$work/renamed/$renamed_path"
"$publisher" --chunks --version renamed "$work/renamed" "$www/renamed" >/dev/null
timed "publish" "$publisher" --version new "$work/new" "$www/objects"
timed "publish --chunks" "$publisher" --chunks --version new "$work/new" "$www/chunks"
manifest=v1/macos-x86_64/manifest.json
default_avg=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["chunking"]["avg"])' \
  "$www/chunks/$manifest")
sizes=()
for chunk_size in "${sweep[@]}"; do
  [ "$(numfmt --from=iec "$chunk_size")" = "$default_avg" ] && continue
  sizes+=("$chunk_size")
  timed "publish --chunks --chunk-size $chunk_size" \
    "$publisher" --chunks --chunk-size "$chunk_size" --version new "$work/new" "$www/chunks-$chunk_size"
done
# The same objects on every server: one copy on disk.
for server in "$www"/chunks*; do
  for object in "$server"/objects/*; do ln -f "$www/objects/objects/${object##*/}" "$object"; done
done
mkdir -p "$www/zsync" "$www/casync"
ln "$new_pack" "$www/zsync/assets.pack"
timed zsyncmake zsyncmake -u assets.pack -o "$www/zsync/assets.pack.zsync" "$www/zsync/assets.pack"
timed "casync make" casync make --store="$www/casync/default.castr" "$www/casync/assets.caibx" "$new_pack"
# The launcher leaves the new pack on stable storage, zsync and casync leave
# theirs in the page cache: what writing the pack durably costs this disk alone.
timed "disk: the pack's size written and synced" dd if=/dev/zero of="$work/disk" bs=1M conv=fsync status=none \
  count=$(( (new_size + 1048575) / 1048576 ))
rm -f "$work/disk"

nginx_serve "$www" "$work/nginx" --workers auto --access-log
base=$nginx_url
installed=$work/installed
env OSTMERE_UPDATE_URL="$base/old" OSTMERE_GAME_DIR="$installed" "$launcher" update >"$work/install.log" 2>&1 || {
  echo "installing the old version failed:"; tail -n 20 "$work/install.log"; exit 1; }
cmp -s "$installed/$pack_path" "$old_pack" || { echo "the installed pack is not the old one"; exit 1; }
seed=$installed/$pack_path
# Another install of the new build, the seed folder of second-install.
second=$work/second
env OSTMERE_UPDATE_URL="$base/objects" OSTMERE_GAME_DIR="$second" "$launcher" update >"$work/second.log" 2>&1 || {
  echo "installing the new version beside failed:"; tail -n 20 "$work/second.log"; exit 1; }

# row NAME RESULT_FILE COMMAND...: one timed run, after the dirty pages are
# written back; appends "NAME seconds peak_kib bytes requests index_bytes" to
# $work/results. In the first round RESULT_FILE must then be the new pack.
# The run's output goes to $work/NAME.log, shown when it fails (which ends
# the benchmark).
row() {
  local name=$1 result=$2; shift 2
  sync
  : >"$work/nginx/access.log"
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/$name.log" 2>&1 || {
    echo "$name failed:"; tail -n 20 "$work/$name.log"; exit 1; }
  if [ "$round" = 1 ] && ! cmp -s "$result" "${expected:-$new_pack}"; then
    echo "$name did not make the new pack (see $name.log)"; tail -n 20 "$work/$name.log"; exit 1
  fi
  # index_bytes: what told the program which chunks to fetch (the manifest,
  # casync's .caibx, the .zsync file), the rest being the data itself.
  echo "$name $(cat "$work/time.txt") $(awk '{ s += $NF } $3 ~ /(manifest\.json|\.caibx|\.zsync)$/ { i += $NF }
    END { printf "%d %d %d", s, NR, i }' "$work/nginx/access.log")" \
    >>"$work/results"
}
# launcher_row NAME SERVER: the launcher updating a copy of the installed
# client. The copy shares the installed files by hard links: the launcher
# replaces a file by renaming a new one over it, never writes into it.
launcher_row() {
  rm -rf "$work/client"
  cp -al "$installed" "$work/client"
  row "$1" "$work/client/$pack_path" \
    env OSTMERE_UPDATE_URL="$base/$2" OSTMERE_GAME_DIR="$work/client" "$launcher" update
  rm -rf "$work/client"
}
# renamed_row: the launcher updating a copy of the installed client to the
# build that only renames its pack.
renamed_row() {
  rm -rf "$work/client"
  cp -al "$installed" "$work/client"
  expected=$old_pack row renamed "$work/client/$renamed_path" \
    env OSTMERE_UPDATE_URL="$base/renamed" OSTMERE_GAME_DIR="$work/client" "$launcher" update
  rm -rf "$work/client"
}
# second_install_row: the launcher into an empty folder, the other install of
# the new build as its seed folder.
second_install_row() {
  rm -rf "$work/client"
  row second-install "$work/client/$pack_path" \
    env OSTMERE_UPDATE_URL="$base/chunks" OSTMERE_GAME_DIR="$work/client" "$launcher" update --seed-folder "$second"
  rm -rf "$work/client"
}
# peer_row NAME COMMAND...: a peer writing $work/out/assets.pack.
peer_row() {
  local name=$1; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  row "$name" "$work/out/assets.pack" "$@"
  rm -rf "$work/out"
}

echo "delta benchmark: $(sed -n 1p "$work/pair.txt"); $(sed -n 3p "$work/pair.txt"); nginx on $base/"
: >"$work/results"
for round in $(seq 1 "$rounds"); do  # interleaved, so a slow spell of the machine hits every program
  launcher_row chunks chunks
  launcher_row objects objects
  peer_row zsync zsync -q -i "$seed" -o "$work/out/assets.pack" "$base/zsync/assets.pack.zsync"
  peer_row casync casync extract --store="$base/casync/default.castr" --seed="$seed" \
    "$base/casync/assets.caibx" "$work/out/assets.pack"
  for chunk_size in "${sizes[@]}"; do launcher_row "chunks-$chunk_size" "chunks-$chunk_size"; done
  peer_row floor sh -c 'openssl dgst -sha256 "$1" >/dev/null && openssl dgst -sha256 "$2" >/dev/null &&
    dd if="$2" of="$3" bs=1M conv=fsync status=none' floor "$seed" "$new_pack" "$work/out/assets.pack"
  renamed_row
  second_install_row
done
round=1
rm -rf "$work/client"
row first-install "$work/client/$pack_path" \
  env OSTMERE_UPDATE_URL="$base/chunks" OSTMERE_GAME_DIR="$work/client" "$launcher" update
rm -rf "$work/client"
cmp -s "$seed" "$old_pack" || { echo "an update changed the installed client's pack"; exit 1; }

# Per chunk size: "avg manifest_bytes chunks chunk_bytes" of the pack's manifest.
manifest_sizes() {
  local server
  for server in "$www"/chunks*; do
    python3 - "$server/$manifest" <<'EOF'
import json, os, sys
path = sys.argv[1]
manifest = json.load(open(path))
listed = [entry for entry in manifest["files"] if "chunk_list" in entry]
print(manifest["chunking"]["avg"], os.path.getsize(path), sum(entry["chunk_list"]["count"] for entry in listed),
      sum(entry["size"] for entry in listed))
EOF
  done
}
manifest_sizes >"$work/manifests"
# The chunker alone, two sizes at a time (nothing else runs now).
for chunk_size in "${plan_sizes[@]}"; do numfmt --from=iec "$chunk_size"; done |
  xargs -P 2 -I '{}' "$generator" plan "$seed" "$new_pack" '{}' >"$work/plan.unsorted"
sort -n -k2,2 "$work/plan.unsorted" >"$work/plan"

awk -v rounds="$rounds" -v default_avg="$default_avg" -v new_size="$new_size" -v new_content="$new_content" \
    -v plain_manifest="$(stat -c %s "$www/objects/$manifest")" -v sweep="${sizes[*]}" '
  FILENAME == ARGV[1] { avg_manifest[$1] = $2; avg_chunks[$1] = $3; avg_bytes[$1] = $4; next }
  FILENAME == ARGV[2] { setup[++setups] = $0; next }
  FILENAME == ARGV[3] { plan[++plans] = $0; next }
  { n = ++count[$1]; t[$1, n] = $2; b[$1, n] = $4; q[$1] = $5; x[$1, n] = $6; if ($3 > m[$1]) m[$1] = $3 }
  function median(a, name,   i, j, k, v, tmp) {
    k = count[name]
    for (i = 1; i <= k; i++) v[i] = a[name, i]
    for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
    return (k % 2) ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
  }
  function mib(x) { return x / 1048576 }
  function size_name(x) { return (x % 1048576 == 0) ? (x / 1048576) "M" : (x / 1024) "K" }
  function summary(job, ours, peer, unit, target) {
    printf "SUMMARY|%s|%.2f %s|%.2f %s|%.2f|%s\n", job, ours, unit, peer, unit, (peer > 0 ? ours / peer : 0), target
  }
  END {
    printf "new content (rewritten and inserted assets): %.1f MiB of a %.1f MiB pack\n", mib(new_content), mib(new_size)
    printf "%-22s %12s %12s %9s %9s %10s   (median of %d rounds; peak memory the largest)\n",
           "", "fetched", "of it index", "requests", "time", "peak", rounds
    n = split("chunks objects zsync casync floor renamed second-install", names, " ")
    k = split(sweep, extra, " ")
    for (i = 1; i <= k; i++) names[++n] = "chunks-" extra[i]
    names[++n] = "first-install"
    for (i = 1; i <= n; i++) {
      name = names[i]
      label = name
      if (name == "chunks") label = "chunks (" size_name(default_avg) ")"
      printf "%-22s %8.1f MiB %8.2f MiB %9d %7.2f s %6.1f MiB\n", label, mib(median(b, name)), mib(median(x, name)),
             q[name], median(t, name), m[name] / 1024
      bytes[name] = median(b, name); secs[name] = median(t, name); ib[name] = median(x, name)
    }
    print "first-install is an empty client installed from the --chunks build: " \
          sprintf("%.2f of the pack", bytes["first-install"] / new_size)
    print "one run each:"
    for (i = 1; i <= setups; i++) { s = setup[i]; sub(/ [^ ]*$/, "", s); k = split(setup[i], f, " "); printf "  %-42s %7.2f s\n", s, f[k] }
    printf "manifest (the objects-only one: %d bytes), per chunk size:\n", plain_manifest
    sizes = 0
    for (avg in avg_manifest) { j = ++sizes; while (j > 1 && order[j - 1] + 0 > avg + 0) { order[j] = order[j - 1]; j-- } order[j] = avg }
    for (i = 1; i <= sizes; i++) {
      avg = order[i]
      per_chunk = (avg_manifest[avg] - plain_manifest) / avg_chunks[avg]
      mean_chunk = avg_bytes[avg] / avg_chunks[avg]
      printf "  %-5s %9d bytes, %6d chunks of %7.0f bytes on average; a 20 GB build: %7.1f MiB (%d chunks)\n",
             size_name(avg), avg_manifest[avg], avg_chunks[avg], mean_chunk,
             mib(20e9 / mean_chunk * per_chunk), 20e9 / mean_chunk
    }
    print "per chunk size, from the chunker alone (delta_bench plan): the new chunks the old pack lacks, stored as"
    print "zstd frames, beside casync'"'"'s bytes; what the chunk lists add to the manifest, and for a 20 GB build"
    for (i = 1; i <= plans; i++) {
      split(plan[i], f, " ")  # plan avg chunks bytes missing_chunks missing_bytes missing_stored list_bytes
      mean_chunk = f[4] / f[3]
      printf "  %-5s %8.2f MiB in %5d chunks (x%.2f casync); chunk lists %8.1f KiB; 20 GB: %7d chunks, %6.1f MiB\n",
             size_name(f[2]), mib(f[7]), f[5], f[7] / bytes["casync"], f[8] / 1024, 20e9 / mean_chunk,
             mib(20e9 / mean_chunk * f[8] / f[3])
    }
    faster = (secs["zsync"] < secs["casync"]) ? secs["zsync"] : secs["casync"]
    peak = 0
    for (i = 1; i <= n; i++) if (names[i] != "zsync" && names[i] != "casync" && names[i] != "floor" && m[names[i]] > peak) peak = m[names[i]]
    summary("delta-bytes", mib(bytes["chunks"]), mib(bytes["casync"]), "MiB", "<= 1.25 (casync)")
    summary("delta-time", secs["chunks"], faster, "s", "<= 1.00 (faster of zsync and casync)")
    at64 = ("chunks-64K" in count) ? "chunks-64K" : (default_avg == 65536 ? "chunks" : "")
    if (at64 != "") {
      summary("delta-bytes-64K", mib(bytes[at64]), mib(bytes["casync"]), "MiB", "<= 1.00 (casync)")
      summary("delta-bytes-64K, data alone (manifest and .caibx left out)", mib(bytes[at64] - ib[at64]),
              mib(bytes["casync"] - ib["casync"]), "MiB", "reference")
    }
    summary("delta-peak-memory", peak / 1024, m["casync"] / 1024, "MiB", "< 64 MiB")
    summary("delta-time-to-floor", secs["chunks"], secs["floor"], "s", "reference (hash both packs, write one durably)")
    summary("renamed-pack-bytes", mib(bytes["renamed"] - ib["renamed"]), 0, "MiB", "0 beyond the manifest")
    summary("second-install-time", secs["second-install"], secs["objects"], "s", "reference (objects row)")
    summary("delta-first-install-bytes", mib(bytes["first-install"]), mib(new_size), "MiB", "pack size")
  }' "$work/manifests" "$work/setup.txt" "$work/plan" "$work/results"
