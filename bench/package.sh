#!/usr/bin/env bash
# A first installation's unpacking from the initial package against `bsdtar
# -xf` and `unzip -q` of the same archive (target: install_initial_package at
# most 1.5 × bsdtar -xf although it also hashes every entry), and the peak
# memory of install_initial_package (target: under 64 MiB).
#
# install_initial_package leaves its files on stable storage; the peers leave
# theirs in the page cache. One more row, for reference, times bsdtar followed
# by a sync of its file system ("bsdtar+sync"), and one ("disk") writes as
# many bytes as the build holds into one file, past the page cache (O_DIRECT,
# 4 MiB writes), and syncs it: what the device alone needs to store them.
# Each round runs every program
# once on the warm archive, after a sync (medians reported).
#
# The build is 2,000 files of 1 MiB of incompressible data (2 GiB), published
# with `ostmere-publish --package`. OSTMERE_BENCH_CONTENT=mixed makes each
# file half base64 text of that data (DEFLATE's Huffman stage alone) and half
# text from the system's license files (long matches): about 0.48 of its size
# once packed, where incompressible data is stored as it is and tells nothing
# of the inflater. With less than 12 GiB free in the scratch
# folder the build is scaled down, and the script says so. Environment:
# OSTMERE_BENCH_FILES the number of files, OSTMERE_BENCH_ROUNDS the rounds
# (default 3), OSTMERE_BENCH_DIR the scratch folder's parent (default $TMPDIR
# or /tmp). Run by dev/bench after the bench build; BUILD overrides the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-package-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/lib/measure.bash
rounds=${OSTMERE_BENCH_ROUNDS:-3}

files=${OSTMERE_BENCH_FILES:-2000}
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
# The build, the package, one unpacked copy at a time, the objects and the
# disk row's bytes: 5 copies.
if [ -z "${OSTMERE_BENCH_FILES:-}" ] && [ "$free_kib" -lt $((12 * 1024 * 1024)) ]; then
  files=$(( free_kib / 1024 / 6 ))
  [ "$files" -gt 2000 ] && files=2000
  echo "only $((free_kib / 1024)) MiB free in $(dirname "$work"): scaled down to $files files of 1 MiB"
fi

# Incompressible content: an AES-CTR key stream, cut into 1 MiB files (the
# stream ends with a broken pipe once `head` has enough).
data="$work/build/Tessil.app/Contents/Resources/Data"
mkdir -p "$data" "$work/build/Tessil.app/Contents/MacOS"
key_stream() {
  { openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:ostmere-bench </dev/zero 2>/dev/null || true; } | head -c "$1"
}
content=${OSTMERE_BENCH_CONTENT:-incompressible}
case "$content" in
  incompressible)
    key_stream $(( files * 1048576 )) | split -b 1048576 -a 4 -d - "$data/f" ;;
  mixed)
    cat /usr/share/doc/*/copyright >"$work/corpus.txt"
    key_stream $(( files * 393216 )) | base64 -w 0 | python3 -c '
import sys
corpus = open(sys.argv[1], "rb").read()
half = 524288
for i in range(int(sys.argv[2])):
    start = (i * 3 * half) % (len(corpus) - half)
    with open("%s/f%04d" % (sys.argv[3], i), "wb") as out:
        out.write(sys.stdin.buffer.read(half) + corpus[start:start + half])
' "$work/corpus.txt" "$files" "$data"
    rm "$work/corpus.txt" ;;
  *) echo "OSTMERE_BENCH_CONTENT: incompressible or mixed, not $content" >&2; exit 2 ;;
esac
mv "$data/f0000" "$work/build/Tessil.app/Contents/MacOS/Tessil"
chmod 0755 "$work/build/Tessil.app/Contents/MacOS/Tessil"

"$build/ostmere-publish" --package --version bench "$work/build" "$work/server" >/dev/null
rm -rf "$work/build" "$work/server/objects"
package=$(ls "$work"/server/packages/*.zip)
echo "package: $(( $(stat -c %s "$package") / 1048576 )) MiB, $files entries of $content data; $rounds interleaved rounds"
cat "$package" >/dev/null   # warm, as after its download
key_stream $(( files * 1048576 )) >"$work/bytes"   # the disk row's source, in the page cache

: >"$work/results"
for round in $(seq 1 "$rounds"); do
  measure install "$work/out" "$build/bench/package_bench" "$work/server" "$work/out"
  measure bsdtar "$work/out" bsdtar -xf "$package" -C "$work/out"
  measure bsdtar+sync "$work/out" sh -c 'bsdtar -xf "$1" -C "$2" && sync -f "$2"' sh "$package" "$work/out"
  measure unzip "$work/out" unzip -q "$package" -d "$work/out"
  measure disk "$work/out" dd if="$work/bytes" of="$work/out/bytes" bs=4M oflag=direct conv=fsync status=none
done

for name in install bsdtar bsdtar+sync unzip disk; do
  printf '  %-12s %8.2f s wall  %8.2f s cpu  %8.1f MiB peak\n' "$name" "$(median_of "$name")" \
    "$(median_of "$name" 4)" "$(peak_of "$name")"
done
summary "package: install_initial_package / bsdtar -xf ($files MiB, $content)" install bsdtar "≤ 1.50"
summary "package: install_initial_package / bsdtar -xf + sync" install bsdtar+sync "reference"
summary "package: install_initial_package / unzip -q" install unzip "≤ 1.00"
summary "package: install_initial_package / the disk storing as many bytes" install disk "reference"
summary_line "package: install_initial_package peak memory" "$(peak_of install) MiB" "" "" "< 64 MiB"
