#!/usr/bin/env bash
# Patches from the installed build against chunks and whole objects, with the
# real programs from nginx on loopback.
#
# Pairs of an old and a new file, each the one changed file of a small build:
#   debian-lib  one shared library from two Debian builds of its package
#               (apt-get download of the two versions; default libcurl4's
#               libcurl.so.4.8.0, 7.88.1-10+deb12u5 and +deb12u15)
#   rebuilt-exe a generated executable and its rebuild: the same code, one
#               record in eight pointing at an address that moved (8 MiB)
# For each pair the new build is published three ways, each server holding
# the old build first: --chunks --patches-from 1 (the launcher may take the
# patch), --chunks (chunks or object), neither (the object). A client with
# the old build installed is copied and updated from each; rows give the
# bytes nginx sent for the update (its access log), the launcher's wall time
# and peak memory (/usr/bin/time %M), medians over interleaved rounds. Peers
# give the size of their patch: bsdiff, xdelta3 -9, zstd -19 --patch-from.
# The publisher's time and peak memory are those of the --patches-from
# publish. Targets, each in a line "SUMMARY|<job>|<ours>|<peer>|<ratio>|<target>":
# on the Debian library the patch route's bytes at most 0.25 x the chunk
# route's and at most 2 x bsdiff's patch; on every pair the launcher's bytes
# at most the smallest of the three routes.
#
# Environment: OSTMERE_BENCH_ROUNDS (default 3); OSTMERE_BENCH_DEB="PACKAGE
# OLD_VERSION NEW_VERSION PATH_IN_PACKAGE"; OSTMERE_BENCH_BUILD the build
# folder with the programs (default build/, the default preset, built when
# missing); OSTMERE_BENCH_DIR the scratch folder's parent.
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash
root=$PWD

for tool in bsdiff xdelta3 zstd apt-get dpkg-deb python3; do
  command -v "$tool" >/dev/null || { echo "patch benchmark: $tool is missing (./dev/setup installs it)" >&2; exit 1; }
done
rounds=${OSTMERE_BENCH_ROUNDS:-3}
read -r deb_package deb_old deb_new deb_path <<<"${OSTMERE_BENCH_DEB:-libcurl4 7.88.1-10+deb12u5 7.88.1-10+deb12u15 usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0}"
build=${OSTMERE_BENCH_BUILD:-}
if [ -z "$build" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target ostmere-launcher ostmere-publish >/dev/null
  build=$root/build
fi
launcher=$build/ostmere-launcher
publisher=$build/ostmere-publish

work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-patch-bench.XXXXXX")
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

# ---------------------------------------------------------------- the pairs
mkdir -p "$work/pairs/debian-lib" "$work/pairs/rebuilt-exe" "$work/debs"
for version in "$deb_old" "$deb_new"; do
  (cd "$work/debs" && apt-get download -q "$deb_package=$version" >/dev/null 2>&1) ||
    { echo "patch benchmark: apt-get download $deb_package=$version failed (is that version on the mirror?)" >&2; exit 1; }
done
for pair in old:"$deb_old" new:"$deb_new"; do
  side=${pair%%:*} version=${pair#*:}
  deb=$(ls "$work/debs/${deb_package}_$(sed 's/:/%3a/' <<<"$version")_"*.deb)
  dpkg-deb -x "$deb" "$work/debs/$side"
  cp "$work/debs/$side/$deb_path" "$work/pairs/debian-lib/$side"
done
python3 - "$work/pairs/rebuilt-exe" <<'PY'
import random, struct, sys
folder = sys.argv[1]
code = random.Random(7).randbytes(7 * 1024 * 1024)
lengths = random.Random(8)
cuts = []
at = 0
while at < len(code):
    step = lengths.randrange(4, 12)
    cuts.append((at, min(at + step, len(code))))
    at += step
for side, build in (("old", 1), ("new", 2)):
    moves = random.Random(1000 + build)
    parts = []
    for i, (a, b) in enumerate(cuts):
        parts.append(code[a:b])
        shift = moves.randrange(1, 4096) if i % 8 == 0 else 0
        parts.append(struct.pack("<I", (0x400000 + 16 * i + shift) & 0xFFFFFFFF))
    with open(f"{folder}/{side}", "wb") as f:
        f.write(b"".join(parts))
PY
pairs=(debian-lib rebuilt-exe)

# ----------------------------------------------------------- servers, clients
nginx_serve "$work/www" "$work/nginx" --access-log || exit 1
routes=(patch chunks object)
declare -A publish_flags=([patch]="--chunks --patches-from 1" [chunks]="--chunks" [object]="")
lib_path=Tessil.app/Contents/Resources/Data/libengine.dylib
make_tree() {  # FOLDER LIBRARY
  rm -rf "$1"
  mkdir -p "$1/Tessil.app/Contents/MacOS" "$1/Tessil.app/Contents/Resources/Data"
  printf '#!/bin/sh\nexit 0\n' >"$1/Tessil.app/Contents/MacOS/Tessil"
  chmod 0755 "$1/Tessil.app/Contents/MacOS/Tessil"
  cp "$2" "$1/$lib_path"
  chmod 0644 "$1/$lib_path"
}
: >"$work/results"
for pair in "${pairs[@]}"; do
  for route in "${routes[@]}"; do
    server=$work/www/$pair-$route
    make_tree "$work/tree" "$work/pairs/$pair/old"
    # shellcheck disable=SC2086
    "$publisher" ${publish_flags[$route]} --version 1 "$work/tree" "$server" >/dev/null
    OSTMERE_UPDATE_URL=$nginx_url/$pair-$route OSTMERE_GAME_DIR=$work/clients/$pair-$route \
      "$launcher" update >/dev/null 2>"$work/install.log" || { cat "$work/install.log"; exit 1; }
    make_tree "$work/tree" "$work/pairs/$pair/new"
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$publisher" ${publish_flags[$route]} --version 2 "$work/tree" "$server" \
      >"$work/publish-$pair-$route.log"
    echo "publish-$pair-$route $(cat "$work/time.txt")" >>"$work/results"
  done
done

# bytes_since MARK: the body bytes nginx sent after access-log line MARK.
bytes_since() {
  sleep 0.3
  tail -n +"$(( $1 + 1 ))" "$work/nginx/access.log" | awk '{ s += $NF } END { print s + 0 }'
}
for round in $(seq 1 "$rounds"); do
  for pair in "${pairs[@]}"; do
    for route in "${routes[@]}"; do
      client=$work/run-client
      rm -rf "$client"
      cp -a "$work/clients/$pair-$route" "$client"
      sync
      mark=$(wc -l <"$work/nginx/access.log")
      OSTMERE_UPDATE_URL=$nginx_url/$pair-$route OSTMERE_GAME_DIR=$client \
        /usr/bin/time -f "%e %M" -o "$work/time.txt" "$launcher" update >/dev/null 2>"$work/update.log" ||
        { cat "$work/update.log"; exit 1; }
      cmp -s "$client/$lib_path" "$work/pairs/$pair/new" || { echo "the $route route of $pair gave other bytes" >&2; exit 1; }
      echo "update-$pair-$route $(cat "$work/time.txt") $(bytes_since "$mark")" >>"$work/results"
    done
  done
done

median_of() {  # NAME COLUMN
  awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/results" | sort -g | awk '
    { v[NR] = $1 } END { if (NR == 0) { print "nan"; exit } print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }

echo
echo "patch benchmark: $rounds rounds; launcher and publisher from $build"
for pair in "${pairs[@]}"; do
  old=$work/pairs/$pair/old new=$work/pairs/$pair/new
  bsdiff "$old" "$new" "$work/p.bsdiff"
  xdelta3 -e -9 -f -s "$old" "$new" "$work/p.xdelta3"
  zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$work/p.zstd" 2>/dev/null
  differing=$(cmp -l "$old" "$new" 2>/dev/null | wc -l || true)
  echo
  echo "$pair: old $(stat -c %s "$old") bytes, new $(stat -c %s "$new") bytes, $differing bytes differ at the same offset"
  printf '  %-28s %12s %10s %12s\n' route "bytes sent" "seconds" "peak MiB"
  for route in "${routes[@]}"; do
    printf '  %-28s %12s %10s %12s\n' "launcher, $route" "$(median_of "update-$pair-$route" 4)" \
      "$(median_of "update-$pair-$route" 2)" "$(awk -v k="$(median_of "update-$pair-$route" 3)" 'BEGIN { printf "%.1f", k / 1024 }')"
  done
  printf '  %-28s %12s\n' "bsdiff patch" "$(stat -c %s "$work/p.bsdiff")"
  printf '  %-28s %12s\n' "xdelta3 -9 patch" "$(stat -c %s "$work/p.xdelta3")"
  printf '  %-28s %12s\n' "zstd -19 --patch-from" "$(stat -c %s "$work/p.zstd")"
  printf '  %-28s %12s %10s %12s\n' "publish --patches-from 1" "" "$(median_of "publish-$pair-patch" 2)" \
    "$(awk -v k="$(median_of "publish-$pair-patch" 3)" 'BEGIN { printf "%.1f", k / 1024 }')"
  grep -E '^  patches:' "$work/publish-$pair-patch.log" | sed 's/^/  publisher: /' || true
done
echo
patch_bytes=$(median_of update-debian-lib-patch 4)
chunk_bytes=$(median_of update-debian-lib-chunks 4)
echo "SUMMARY|patch bytes vs the chunk route, Debian library|$patch_bytes B|$chunk_bytes B|$(ratio "$patch_bytes" "$chunk_bytes")|<= 0.25"
bsdiff "$work/pairs/debian-lib/old" "$work/pairs/debian-lib/new" "$work/p.bsdiff"
bsdiff_bytes=$(stat -c %s "$work/p.bsdiff")
echo "SUMMARY|patch bytes vs bsdiff, Debian library|$patch_bytes B|$bsdiff_bytes B|$(ratio "$patch_bytes" "$bsdiff_bytes")|<= 2"
for pair in "${pairs[@]}"; do
  ours=$(median_of "update-$pair-patch" 4)
  least=$(printf '%s\n' "$(median_of "update-$pair-chunks" 4)" "$(median_of "update-$pair-object" 4)" "$ours" | sort -g | head -1)
  echo "SUMMARY|the launcher's bytes vs the smallest route, $pair|$ours B|$least B|$(ratio "$ours" "$least")|<= 1"
done
