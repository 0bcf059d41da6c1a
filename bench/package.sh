#!/usr/bin/env bash
# A first installation from the initial package against `unzip -q` and
# `bsdtar -xf` of the same archive (target: install_initial_package no slower
# than unzip although it also hashes every entry), and the peak memory of
# install_initial_package (target: under 64 MiB).
#
# The build is 2,000 files of 1 MiB of incompressible data (2 GiB), published
# with `ostmere-publish --package`. With less than 10 GiB free in the temporary
# folder the build is scaled down, and the script says so. Run by dev/bench
# after the bench build; BUILD overrides the build folder, OSTMERE_PACKAGE_FILES
# the number of files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/ostmere-package-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

files=${OSTMERE_PACKAGE_FILES:-2000}
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
# The build, the package, one unpacked copy at a time and the objects: 4 copies.
if [ -z "${OSTMERE_PACKAGE_FILES:-}" ] && [ "$free_kib" -lt $((10 * 1024 * 1024)) ]; then
  files=$(( free_kib / 1024 / 5 ))
  [ "$files" -gt 2000 ] && files=2000
  echo "only $((free_kib / 1024)) MiB free in $(dirname "$work"): scaled down to $files files of 1 MiB"
fi

# Incompressible content: an AES-CTR key stream, cut into 1 MiB files (the
# stream ends with a broken pipe once `head` has enough).
data="$work/build/Tessil.app/Contents/Resources/Data"
mkdir -p "$data" "$work/build/Tessil.app/Contents/MacOS"
{ openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:ostmere-bench </dev/zero 2>/dev/null || true; } \
  | head -c $(( files * 1048576 )) | split -b 1048576 -a 4 -d - "$data/f"
mv "$data/f0000" "$work/build/Tessil.app/Contents/MacOS/Tessil"
chmod 0755 "$work/build/Tessil.app/Contents/MacOS/Tessil"

start=$(date +%s.%N)
"$build/ostmere-publish" --package --version bench "$work/build" "$work/server" >/dev/null
echo "publish --package of $files MiB: $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
rm -rf "$work/build" "$work/server/objects"
package=$(ls "$work"/server/packages/*.zip)
echo "package: $(( $(stat -c %s "$package") / 1048576 )) MiB, $files entries"

mkdir -p "$work/scratch"
export OSTMERE_PACKAGE_SERVER="$work/server" OSTMERE_PACKAGE_SCRATCH="$work/scratch"
"$build/bench/package_bench" --benchmark_out="$work/out.csv" --benchmark_out_format=csv

# Peak memory of a process that only installs the package once.
peak_kib=$(OSTMERE_PACKAGE_ROUNDS=1 /usr/bin/time -f %M "$build/bench/package_bench" \
  --benchmark_filter=install_initial_package 2>&1 >/dev/null | tail -1)

# The CSV's data rows: name, iterations, real_time, cpu_time, time_unit,
# bytes_per_second, items_per_second, label, error_occurred, error_message, cpu_ms.
awk -F, -v peak="$peak_kib" '
  /^name,/ { for (i = 1; i <= NF; i++) if ($i == "\"cpu_ms\"" || $i == "cpu_ms") col = i }
  /^"?install_initial_package/ { a = $3; ca = $col }
  /^"?unzip_q/                 { b = $3; cb = $col }
  /^"?bsdtar_xf/               { c = $3; cc = $col }
  END {
    printf "install_initial_package / unzip -q:   wall %.0f / %.0f ms = %.2fx, cpu %.0f / %.0f ms = %.2fx (target <= 1.00x)\n", a, b, a / b, ca, cb, ca / cb
    printf "install_initial_package / bsdtar -xf: wall %.0f / %.0f ms = %.2fx, cpu %.0f / %.0f ms = %.2fx\n", a, c, a / c, ca, cc, ca / cc
    printf "install_initial_package peak memory: %.1f MiB (target < 64 MiB)\n", peak / 1024
  }' "$work/out.csv"
