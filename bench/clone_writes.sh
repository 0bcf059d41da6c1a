#!/usr/bin/env bash
# What a chunked update writes to a copy-on-write file system, with the real
# programs, from nginx on loopback.
#
# The client folder (and so its .ostmere-downloads and .ostmere-update
# folders) lives on a fresh btrfs file system on a loop device; the server's
# files stay on the normal disk. For each pair of packs from
# `delta_bench generate` (bench/delta_bench.cpp: 2 % of the assets rewritten,
# 1 % inserted, 1 % removed), the launcher installs the old build, then
# `ostmere-launcher update` brings it to the new build published with
# --chunks. The update should clone what it takes from the old pack and
# write little more than the new bytes. The pairs:
#   aligned     generate --align 4096: every asset starts at a multiple of
#               4 KiB, as game packs lay theirs out, so a kept asset has the
#               same offset modulo the block in both packs and the whole
#               blocks of a seed range can be cloned
#   unaligned   the default pair: assets shift by arbitrary amounts, so
#               past the first asset that changes size, no seed range lies
#               at the same place within a block in both packs: nothing
#               beyond it can be cloned, everything is copied
# Per pair: the bytes the device took during the update (the loop device's
# sectors written, /sys/block/loopN/stat, around the run with sync and
# `btrfs filesystem sync`), broken down into the chunk frames the launcher
# downloaded (they are written too; the bytes nginx sent for chunks/), the
# new pack's blocks that are not the old pack's (filefrag -v: the new pack's
# physical extents against the old pack's, taken before the update) and the
# rest (btrfs metadata, the manifest, other files). Beside them: the
# launcher's own write_bytes (/usr/bin/time %O), its wall time and peak
# memory, and the chunk bytes the chunker leaves to fetch at least
# (`delta_bench plan`). The changed bytes are the pair's new content (the
# rewritten and inserted assets). Target: on the aligned pair, all bytes
# written at most 1.1 × the changed bytes. Each row ends in a line
# "SUMMARY|<job>|<ours>|<peer>|<ratio>|<target>".
#
# Needs root (a loop device and a mount) and btrfs: without them it says
# why and that the rows were not measured, and exits 0.
#
# Environment: OSTMERE_BENCH_CLONE_SIZE the pack's size (default 1G; IEC
# suffixes as numfmt reads them; scaled down, and said so, when the scratch
# folder lacks 10 times that), OSTMERE_BENCH_CLONE_ALIGN the aligned pair's
# alignment (default 4096), OSTMERE_BENCH_CLONE_CHUNK_SIZE the --chunk-size
# the new build is published with (default: the publisher's), OSTMERE_BENCH_DIR the scratch folder's parent
# (default $TMPDIR or /tmp), OSTMERE_BENCH_CLONE_STRACE when set runs the
# updates under strace and tallies their FICLONERANGE and copy_file_range
# calls by result (their time and memory are then strace's too). Uses the default preset's build/ostmere-launcher
# and build/ostmere-publish, the bench preset's delta_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash
root=$PWD

target_text="<= 1.10 (changed bytes)"
# not_measured WHY: the rows cannot be had on this machine.
not_measured() {
  echo "clone-writes benchmark: $1"
  echo "clone-writes benchmark: not measured (needs root and a btrfs loop device)"
  echo "SUMMARY|clone-writes-aligned|not measured|-|-|$target_text"
  exit 0
}
[ "$(id -u)" -eq 0 ] || not_measured "not root: a loop device and a mount need root"
for tool in mkfs.btrfs btrfs losetup filefrag; do
  command -v "$tool" >/dev/null || not_measured "$tool is missing (./dev/setup installs btrfs-progs)"
done
for tool in numfmt python3 mount umount; do
  command -v "$tool" >/dev/null || { echo "clone-writes benchmark: $tool is missing" >&2; exit 1; }
done

size=$(numfmt --from=iec "${OSTMERE_BENCH_CLONE_SIZE:-1G}")
align=${OSTMERE_BENCH_CLONE_ALIGN:-4096}
chunk_options=()
[ -z "${OSTMERE_BENCH_CLONE_CHUNK_SIZE:-}" ] || chunk_options=(--chunk-size "$OSTMERE_BENCH_CLONE_CHUNK_SIZE")

work=$(mktemp -d "${OSTMERE_BENCH_DIR:-${TMPDIR:-/tmp}}/ostmere-clone-bench.XXXXXX")
mnt=$work/mnt
image=$work/btrfs.img
loop=
cleanup() {
  nginx_stop
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" || umount -l "$mnt" || true; fi
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The image: the old install, the staged new pack (mostly shared with it),
# the frames and btrfs's own room.
image_size=$(( 4 * size + 1073741824 ))
# fresh_btrfs: a new btrfs file system mounted at $mnt on its own loop device
# (mkfs.btrfs defaults, as a player's would be); false when this machine
# cannot have one.
fresh_btrfs() {
  if mountpoint -q "$mnt"; then umount "$mnt" || return 1; fi
  if [ -n "$loop" ]; then losetup -d "$loop" || return 1; loop=; fi
  rm -f "$image"
  truncate -s "$image_size" "$image" || return 1
  mkfs.btrfs -q "$image" >"$work/mkfs.log" 2>&1 || return 1
  loop=$(losetup --find --show "$image" 2>>"$work/mkfs.log") || { loop=; return 1; }
  mkdir -p "$mnt"
  mount -t btrfs "$loop" "$mnt" 2>>"$work/mkfs.log" || return 1
}
fresh_btrfs || not_measured "cannot mount a btrfs loop file system here: $(tail -n 1 "$work/mkfs.log")"

cmake --preset bench >/dev/null
cmake --build --preset bench --target delta_bench >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target ostmere-launcher ostmere-publish >/dev/null
generator=$root/build/bench/bench/delta_bench
launcher=$root/build/ostmere-launcher
publisher=$root/build/ostmere-publish

# Per pair: two builds, two published servers and the image's share.
free=$(( $(df -Pk "$work" | awk 'NR == 2 { print $4 }') * 1024 ))
if [ -z "${OSTMERE_BENCH_CLONE_SIZE:-}" ] && [ "$free" -lt $(( 10 * size )) ]; then
  size=$(( free / 10 / 1048576 * 1048576 ))
  image_size=$(( 4 * size + 1073741824 ))
  echo "only $(( free / 1048576 )) MiB free in $(dirname "$work"): the pack scaled down to $(( size / 1048576 )) MiB"
fi

pack_path=Tessil.app/Contents/Resources/Data/assets.pack
www=$work/www
mkdir -p "$www"
nginx_serve "$www" "$work/nginx" --workers auto --access-log
base=$nginx_url
device=/sys/block/${loop##*/}/stat

# settle: everything written so far on the device, btrfs's transaction included.
settle() {
  sync
  btrfs filesystem sync "$mnt" >/dev/null
  sync
}
sectors_written() { awk '{ print $7 }' "$device"; }

# extents FILE: "physical_start physical_end" (bytes, end excluded) per extent.
extents() {
  filefrag -v -b1 "$1" | awk -F'[:.]+' '$1 ~ /^ *[0-9]+$/ { gsub(/ /, ""); printf "%d %d\n", $4, $5 + 1 }'
}

# measure NAME GENERATE_OPTIONS...: one pair from generation to the update;
# appends "NAME key=value..." to $work/results.
measure() {
  local name=$1; shift
  local pair=$work/pair
  rm -rf "$pair" "$www/old" "$www/new"
  for version in old new; do
    mkdir -p "$pair/$version/Tessil.app/Contents/MacOS" "$pair/$version/Tessil.app/Contents/Resources/Data"
    printf '#!/bin/sh\nexit 0\n' >"$pair/$version/Tessil.app/Contents/MacOS/Tessil"
    chmod 0755 "$pair/$version/Tessil.app/Contents/MacOS/Tessil"
  done
  local old_pack=$pair/old/$pack_path new_pack=$pair/new/$pack_path
  "$generator" generate "$@" "$old_pack" "$new_pack" "$size" >"$work/$name.pair.txt"
  "$publisher" --version old "$pair/old" "$www/old" >/dev/null
  "$publisher" --chunks "${chunk_options[@]}" --version new "$pair/new" "$www/new" >/dev/null
  local avg
  avg=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["chunking"]["avg"])' \
    "$www/new/v1/macos-x86_64/manifest.json")
  "$generator" plan "$old_pack" "$new_pack" "$avg" >"$work/$name.plan.txt"

  fresh_btrfs || { echo "cannot make a fresh btrfs file system"; cat "$work/mkfs.log"; exit 1; }
  local client=$mnt/client
  env OSTMERE_UPDATE_URL="$base/old" OSTMERE_GAME_DIR="$client" "$launcher" update >"$work/$name.install.log" 2>&1 || {
    echo "installing the old version failed:"; tail -n 20 "$work/$name.install.log"; exit 1; }
  cmp -s "$client/$pack_path" "$old_pack" || { echo "the installed pack is not the old one"; exit 1; }
  settle
  extents "$client/$pack_path" >"$work/$name.old-extents"
  local before after
  before=$(sectors_written)
  : >"$work/nginx/access.log"
  local traced=()
  [ -z "${OSTMERE_BENCH_CLONE_STRACE:-}" ] ||
    traced=(strace -f -qq -o "$work/$name.strace" -e "trace=ioctl,copy_file_range")
  /usr/bin/time -f "%e %M %O" -o "$work/time.txt" "${traced[@]}" \
    env OSTMERE_UPDATE_URL="$base/new" OSTMERE_GAME_DIR="$client" "$launcher" update >"$work/$name.update.log" 2>&1 || {
    echo "the update failed:"; tail -n 20 "$work/$name.update.log"; exit 1; }
  settle
  after=$(sectors_written)
  cmp -s "$client/$pack_path" "$new_pack" || { echo "the update did not make the new pack"; exit 1; }

  extents "$client/$pack_path" >"$work/$name.new-extents"
  echo "$name: the new pack's extents (filefrag -v), the first 6 of $(wc -l <"$work/$name.new-extents"):" \
    >"$work/$name.filefrag.txt"
  filefrag -v "$client/$pack_path" | sed -n '4,9p' >>"$work/$name.filefrag.txt"
  btrfs filesystem du "$client/$pack_path" >>"$work/$name.filefrag.txt" 2>&1 || true
  # The new pack's bytes that lie in the old pack's blocks: the ones cloned.
  local cloned
  cloned=$(python3 - "$work/$name.old-extents" "$work/$name.new-extents" <<'EOF'
import sys
def read(path):
    return sorted(tuple(map(int, line.split())) for line in open(path) if line.strip())
old, new = read(sys.argv[1]), read(sys.argv[2])
shared, i = 0, 0
for start, end in new:
    while i < len(old) and old[i][1] <= start:
        i += 1
    j = i
    while j < len(old) and old[j][0] < end:
        shared += max(0, min(end, old[j][1]) - max(start, old[j][0]))
        j += 1
print(shared)
EOF
)
  local frames requests
  read -r frames requests < <(awk '$3 ~ /\/chunks\// { s += $NF; n++ } END { printf "%d %d\n", s, n }' \
    "$work/nginx/access.log")
  local seconds peak blocks
  read -r seconds peak blocks <"$work/time.txt"
  echo "$name written=$(( (after - before) * 512 )) own=$(( blocks * 512 )) frames=$frames requests=$requests" \
    "cloned=$cloned new_size=$(stat -c %s "$new_pack") new_content=$(awk '/^new content:/ { print $3 }' \
    "$work/$name.pair.txt") plan_missing=$(awk '{ print $6 }' "$work/$name.plan.txt") avg=$avg" \
    "seconds=$seconds peak=$peak" >>"$work/results"
}

: >"$work/results"
echo "clone-writes benchmark: $(( size / 1048576 )) MiB packs; btrfs (mkfs.btrfs defaults) on $loop;" \
  "nginx on $base/"
measure aligned --align "$align"
measure unaligned

for name in aligned unaligned; do
  sed -n 1p "$work/$name.pair.txt" | sed "s/^/$name pair: /"
  sed -n 3p "$work/$name.pair.txt" | sed "s/^/$name pair: /"
done
awk -v target="$target_text" -v align="$align" '
  { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1, kv[1]] = kv[2] } }
  function mib(x) { return x / 1048576 }
  function summary(job, ours, peer, target) {
    printf "SUMMARY|%s|%.2f MiB|%.2f MiB|%.2f|%s\n", job, mib(ours), mib(peer), (peer > 0 ? ours / peer : 0), target
  }
  END {
    split("aligned unaligned", names, " ")
    for (k = 1; k <= 2; k++) {
      n = names[k]
      if (n == "aligned") printf "%s (every asset at a multiple of %d bytes):\n", n, align
      else print n " (arbitrary shifts: only what precedes the first size change can be cloned):"
      written = v[n, "written"]; frames = v[n, "frames"]; changed = v[n, "new_content"]
      pack_new = v[n, "new_size"] - v[n, "cloned"]
      printf "  changed bytes (rewritten and inserted assets) %9.1f MiB of a %.1f MiB pack\n", mib(changed), mib(v[n, "new_size"])
      printf "  chunk bytes the old pack lacks (delta_bench plan, %d KiB chunks) %9.1f MiB\n", v[n, "avg"] / 1024,
             mib(v[n, "plan_missing"])
      printf "  written to the device during the update   %9.1f MiB\n", mib(written)
      printf "    chunk frames downloaded (as stored)     %9.1f MiB in %d requests\n", mib(frames), v[n, "requests"]
      printf "    the new pack, blocks not the old pack'"'"'s %9.1f MiB (cloned from the old pack: %.1f MiB, filefrag -v)\n",
             mib(pack_new), mib(v[n, "cloned"])
      printf "    the rest (btrfs metadata, other files)  %9.1f MiB\n", mib(written - frames - pack_new)
      printf "  the launcher'"'"'s own write_bytes (/usr/bin/time %%O) %9.1f MiB; %.2f s, peak %.1f MiB\n",
             mib(v[n, "own"]), v[n, "seconds"], v[n, "peak"] / 1024
      printf "  written / changed %.2f; (written - frames) / changed %.2f; the new pack'"'"'s own / changed %.2f\n",
             written / changed, (written - frames) / changed, pack_new / changed
    }
    summary("clone-writes-aligned", v["aligned", "written"], v["aligned", "new_content"], target)
    summary("clone-writes-aligned, frames left out", v["aligned", "written"] - v["aligned", "frames"],
            v["aligned", "new_content"], "reference")
    summary("clone-writes-unaligned", v["unaligned", "written"], v["unaligned", "new_content"],
            "reference (arbitrary shifts: little can be cloned)")
  }' "$work/results"
cat "$work/aligned.filefrag.txt"
if [ -n "${OSTMERE_BENCH_CLONE_STRACE:-}" ]; then
  for name in aligned unaligned; do
    echo "$name: the update's clones and in-kernel copies (strace), by result:"
    awk '/FICLONERANGE/ { call = "FICLONERANGE" } /copy_file_range/ { call = "copy_file_range" }
      /FICLONERANGE|copy_file_range/ && / = / {
        result = $0; sub(/.* = /, "", result); sub(/ \(.*/, "", result)
        if (result ~ /^[0-9]+$/ && result != "0") result = "> 0"
        count[call " " result]++ }
      END { for (k in count) printf "  %-40s %d\n", k, count[k] }' "$work/$name.strace" | sort
  done
fi
