#!/usr/bin/env bash
# A whole first installation with the real program, `ostmere-launcher update`,
# from nginx on loopback:
#   per file   (no package on the server) against `aria2c -j 8 -i urls`
#              fetching the same objects;
#   package    (the same build with its initial package) against `unzip -q`
#              and `bsdtar -xf` of the same archive already on disk, and, for
#              the whole road, `curl` of the archive followed by `unzip -q`.
# Prints medians of interleaved rounds (each round runs every program once),
# ratios and the launcher's peak memory (maximum resident set, /usr/bin/time
# %M). Targets: per file no slower than aria2c; the package route no slower
# than curl + unzip -q; peak memory under 64 MiB.
#
# The build is 2,000 files of 1 MiB of incompressible data (2 GiB). With less
# than 16 GiB free in the scratch folder it is scaled down, and the script
# says so. OSTMERE_BENCH_FILES sets the number of files; OSTMERE_BENCH_DIR the
# scratch folder's parent (default $TMPDIR or /tmp); OSTMERE_BENCH_ROUNDS the
# rounds (default 3). Uses the default preset's
# build/ostmere-launcher and build/ostmere-publish (built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash
source bench/lib/measure.bash
root=$PWD
rounds=${OSTMERE_BENCH_ROUNDS:-3}

cmake --preset default >/dev/null
cmake --build --preset default --target ostmere-launcher ostmere-publish >/dev/null
launcher=$root/build/ostmere-launcher
publisher=$root/build/ostmere-publish

work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-first-install-bench.XXXXXX")
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

files=${OSTMERE_BENCH_FILES:-2000}
free_mib=$(( $(df -Pk "$work" | awk 'NR == 2 { print $4 }') / 1024 ))
# The build, the objects, the package, a client with its downloads and staged
# copies, one peer's copy: about 7 copies of the build at the peak.
if [ -z "${OSTMERE_BENCH_FILES:-}" ] && [ "$free_mib" -lt $((16 * 1024)) ]; then
  files=$(( free_mib / 8 ))
  [ "$files" -gt 2000 ] && files=2000
  echo "only $free_mib MiB free in $(dirname "$work"): scaled down to $files files of 1 MiB"
fi

# Incompressible content: an AES-CTR key stream cut into 1 MiB files (the
# stream ends with a broken pipe once `head` has enough).
build=$work/build
data=$build/Tessil.app/Contents/Resources/Data
mkdir -p "$data" "$build/Tessil.app/Contents/MacOS"
{ openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:ostmere-first-install </dev/zero 2>/dev/null || true; } \
  | head -c $(( files * 1048576 )) | split -b 1048576 -a 4 -d - "$data/f"
mv "$data/f0000" "$build/Tessil.app/Contents/MacOS/Tessil"
chmod 0755 "$build/Tessil.app/Contents/MacOS/Tessil"
# Two servers side by side under one nginx: the same build with and without
# its initial package (the objects shared by hard links).
"$publisher" --version bench "$build" "$work/www/files" >/dev/null
cp -al "$work/www/files" "$work/www/package"
"$publisher" --package --version bench "$build" "$work/www/package" >/dev/null
rm -rf "$build"
package=$(ls "$work"/www/package/packages/*.zip)

# nginx on a free loopback port, as the current user, without an access log.
nginx_serve "$work/www" "$work/nginx" --workers auto
base=$nginx_url

for object in "$work"/www/files/objects/*; do
  printf '%s/files/objects/%s\n  out=%s\n' "$base" "${object##*/}" "${object##*/}"
done >"$work/aria2.txt"

echo "first installation of $files files of 1 MiB from nginx on $base; package $(( $(stat -c %s "$package") / 1048576 )) MiB; $rounds interleaved rounds"
: >"$work/results"
for round in $(seq 1 "$rounds"); do
  measure launcher_per_file "$work/client" \
    env OSTMERE_UPDATE_URL="$base/files" OSTMERE_GAME_DIR="$work/client" "$launcher" update
  measure aria2c "$work/aria2" aria2c -q -j 8 --no-conf --all-proxy='' --allow-overwrite=true \
    --auto-file-renaming=false -d "$work/aria2" -i "$work/aria2.txt"
  measure launcher_package "$work/client" \
    env OSTMERE_UPDATE_URL="$base/package" OSTMERE_GAME_DIR="$work/client" "$launcher" update
  measure curl_unzip "$work/curl" sh -c 'curl -s -f -o "$1/p.zip" "$2" && unzip -q "$1/p.zip" -d "$1/x"' _ \
    "$work/curl" "$base/package/${package#"$work/www/package/"}"
  measure unzip_q "$work/unzip" unzip -q "$package" -d "$work/unzip"
  measure bsdtar_xf "$work/bsdtar" bsdtar -xf "$package" -C "$work/bsdtar"
done

for name in launcher_per_file aria2c launcher_package curl_unzip unzip_q bsdtar_xf; do
  printf '  %-18s %8.2f s  %8.2f s cpu  %8.1f MiB peak\n' "$name" "$(median_of "$name")" "$(median_of "$name" 4)" \
    "$(peak_of "$name")"
done
summary "first install, per file: launcher / aria2c -j 8 ($files MiB)" launcher_per_file aria2c "≤ 1.00"
summary "first install, package: launcher / curl + unzip -q" launcher_package curl_unzip "≤ 1.00"
summary "first install, package: launcher / unzip -q (package on disk)" launcher_package unzip_q "reference"
summary "first install, package: launcher / bsdtar -xf (package on disk)" launcher_package bsdtar_xf "reference"
summary_line "first install: launcher peak memory" \
  "$(awk -v a="$(peak_of launcher_per_file)" -v b="$(peak_of launcher_package)" 'BEGIN { print (a > b) ? a : b }') MiB" \
  "" "" "< 64 MiB"
