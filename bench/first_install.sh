#!/usr/bin/env bash
# A whole first installation with the real program, `ostmere-launcher update`,
# from nginx on loopback:
#   per file   (no package on the server) against `aria2c -j 8 -i urls`
#              fetching the same objects;
#   package    (the same build with its initial package) against `unzip -q`
#              and `bsdtar -xf` of the same archive already on disk, and, for
#              the whole road, `curl` of the archive followed by `unzip -q`.
# Prints wall times, ratios and the launcher's peak memory (maximum resident
# set, /usr/bin/time %M). Targets: per file no slower than aria2c; package no
# slower than unzip -q; peak memory under 64 MiB.
#
# The build is 2,000 files of 1 MiB of incompressible data (2 GiB). With less
# than 16 GiB free in the scratch folder it is scaled down, and the script
# says so. OSTMERE_BENCH_FILES sets the number of files; OSTMERE_BENCH_DIR the
# scratch folder's parent (default $TMPDIR or /tmp). Uses the default preset's
# build/ostmere-launcher and build/ostmere-publish (built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash
source bench/lib/measure.bash
root=$PWD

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
server=$work/server
"$publisher" --version bench "$build" "$server" >/dev/null

# nginx on a free loopback port, as the current user, without an access log.
nginx_serve "$server" "$work/nginx" --workers auto
base=$nginx_url

: >"$work/results"

echo "first installation of $files files of 1 MiB from nginx on $base"
measure launcher_per_file "$work/client" \
  env OSTMERE_UPDATE_URL="$base" OSTMERE_GAME_DIR="$work/client" "$launcher" update
for object in "$server"/objects/*; do
  printf '%s/objects/%s\n  out=%s\n' "$base" "${object##*/}" "${object##*/}"
done >"$work/aria2.txt"
measure aria2c "$work/aria2" aria2c -q -j 8 --no-conf --all-proxy='' --allow-overwrite=true \
  --auto-file-renaming=false -d "$work/aria2" -i "$work/aria2.txt"

"$publisher" --package --version bench "$build" "$server" >/dev/null
package=$(ls "$server"/packages/*.zip)
echo "package: $(( $(stat -c %s "$package") / 1048576 )) MiB"
measure launcher_package "$work/client" \
  env OSTMERE_UPDATE_URL="$base" OSTMERE_GAME_DIR="$work/client" "$launcher" update
measure unzip_q "$work/unzip" unzip -q "$package" -d "$work/unzip"
measure bsdtar_xf "$work/bsdtar" bsdtar -xf "$package" -C "$work/bsdtar"
measure curl_unzip "$work/curl" sh -c 'curl -s -f -o "$1/p.zip" "$2" && unzip -q "$1/p.zip" -d "$1/x"' _ \
  "$work/curl" "$base/${package#"$server"/}"

awk '
  { t[$1] = $2; m[$1] = $3 }
  END {
    split("launcher_per_file aria2c launcher_package unzip_q bsdtar_xf curl_unzip", names, " ")
    for (i = 1; i <= 6; i++) { n = names[i]; printf "  %-18s %8.2f s  %8.1f MiB peak\n", n, t[n], m[n] / 1024 }
    printf "per file: launcher / aria2c -j 8   = %.2f (target <= 1.00)\n", t["launcher_per_file"] / t["aria2c"]
    printf "package:  launcher / unzip -q      = %.2f (target <= 1.00)\n", t["launcher_package"] / t["unzip_q"]
    printf "package:  launcher / bsdtar -xf    = %.2f\n", t["launcher_package"] / t["bsdtar_xf"]
    printf "package:  launcher / curl + unzip  = %.2f\n", t["launcher_package"] / t["curl_unzip"]
    peak = (m["launcher_per_file"] > m["launcher_package"]) ? m["launcher_per_file"] : m["launcher_package"]
    printf "launcher peak memory: %.1f MiB (target < 64 MiB)\n", peak / 1024
  }' "$work/results"
