#!/usr/bin/env bash
# Patches from the installed build: a rebuilt library (a few bytes changed
# all through it, so every chunk is new) updates with one patch request and
# no object; a client holding other content than the patch starts from is
# not sent to it; a missing and a corrupted patch each fall back to the
# object. The publisher's patch is also applied by the zstd tool.
source "$(dirname "$0")/lib.sh"
command -v zstd >/dev/null || { echo "e2e: zstd is missing (./dev/setup installs it)" >&2; exit 1; }

data=Tessil.app/Contents/Resources/Data
lib=$data/libengine.dylib
build=$E2E_TMP/build

# make_library FILE BUILD_NUMBER [RECORDS]: a stand-in for a library rebuilt
# from the same sources: the same code, with one record in eight pointing at
# an address that moves from build to build; more records make it longer.
make_library() {
  python3 - "$1" "$2" "${3:-40000}" <<'PY'
import random, struct, sys
path, build, records = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
code = random.Random(7)
moves = random.Random(1000 + build)
out = bytearray()
for i in range(records):
    out += bytes(code.randrange(256) for _ in range(code.randrange(4, 12)))
    shift = moves.randrange(1, 4096) if i % 8 == 0 else 0
    out += struct.pack("<I", (0x400000 + 16 * i + shift) & 0xFFFFFFFF)
with open(path, "wb") as f:
    f.write(out)
PY
  chmod 0644 "$1"
}

# expect_patch_install BUILD VERSION: as expect_installed, with the installed
# record compared to the published manifest without its chunk and patch keys.
expect_patch_install() {
  expect_status 0
  expect_stdout "$2"
  assert_client_is "$1"
  python3 - "$SERVER/$MANIFEST_REL" "$CLIENT/.ostmere-installed.json" <<'PY' || fail "the installed record differs from the published manifest"
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    published = json.load(f)
with open(sys.argv[2], encoding="utf-8") as f:
    record = json.load(f)
published.pop("chunking", None)
for entry in published["files"]:
    entry.pop("chunk_list", None)
    entry.pop("patches", None)
sys.exit(0 if published == record else 1)
PY
  assert_no_leftovers
}

# listed_patch PATH: "<from>-<to> <stored>" of the first patch the served
# manifest lists for PATH: the one from the build published before.
listed_patch() {
  python3 - "$SERVER/$MANIFEST_REL" "$1" <<'PY'
import json, sys
files = {e["path"]: e for e in json.load(open(sys.argv[1], encoding="utf-8"))["files"]}
entry = files[sys.argv[2]]
patches = entry.get("patches", [])
if not patches:
    sys.exit(f"no patch listed for {sys.argv[2]}")
print(f'{patches[0]["from"]}-{entry["sha256"]} {patches[0]["stored"]}')
PY
}

publish_build() { publish "$build" "$1" --chunks --chunk-size 64K --patches-from 2; }

step "a build with a library installs"
make_build "$build" 1
make_library "$build/$lib" 1
nginx_start
publish_build 1.0
launcher update
expect_patch_install "$build" 1.0
other=$E2E_TMP/other-client
cp -a "$CLIENT" "$other"

step "the rebuilt library comes as one patch, and the zstd tool applies it too"
make_library "$build/$lib" 2
publish_build 2.0
read -r name stored < <(listed_patch "$lib") || fail "no patch listed for $lib"
[ "$stored" -lt $(( $(stat -c %s "$build/$lib") / 4 )) ] || fail "the patch is $stored bytes"
zstd -q -d --long=31 --patch-from="$SERVER/objects/${name%-*}" "$SERVER/patches/$name" -o "$E2E_TMP/applied" ||
  fail "zstd did not apply the publisher's patch"
assert_same_bytes "$E2E_TMP/applied" "$build/$lib" "zstd's result differs from the new library"
mark=$(log_mark)
launcher update
expect_patch_install "$build" 2.0
requests=$(requests_since "$mark")
assert_eq "$(grep -c '"GET /patches/' <<<"$requests" || true)" 1 "patch requests"
grep -q "\"GET /patches/$name HTTP/1.1\" range=\"-\" 200 $stored" <<<"$requests" || fail "the patch was not fetched whole"
if grep -qE '"GET /(objects|chunks)/' <<<"$requests"; then
  fail "objects or chunks were fetched: $(grep -E '"GET /(objects|chunks)/' <<<"$requests")"
fi

step "a library rebuilt longer comes as one patch though the verification cache vouches for nothing"
make_library "$build/$lib" 9 40100
publish_build 2.5
rm "$CLIENT/.ostmere-verified.json"
mark=$(log_mark)
launcher update
expect_patch_install "$build" 2.5
requests=$(requests_since "$mark")
assert_eq "$(grep -c '"GET /patches/' <<<"$requests" || true)" 1 "patch requests"
if grep -qE '"GET /(objects|chunks)/' <<<"$requests"; then
  fail "objects or chunks were fetched: $(grep -E '"GET /(objects|chunks)/' <<<"$requests")"
fi

step "a client holding other content than the patch's start is not sent to the patch"
head -c "$(stat -c %s "$other/$lib")" /dev/urandom >"$other/$lib"
mark=$(log_mark)
CLIENT=$other launcher update
CLIENT=$other expect_patch_install "$build" 2.5
requests=$(requests_since "$mark")
if grep -q '"GET /patches/' <<<"$requests"; then fail "a patch was fetched: $(grep '"GET /patches/' <<<"$requests")"; fi

# A patch the server lacks, or sends wrong, costs its file the saving only:
# the file takes its next route, the object (published without chunks) or
# its chunks.
number=3
for damage in missing corrupted corrupted-chunked; do
  case $damage in
    corrupted-chunked) step "a corrupted patch of a chunked build sends its file to its chunks" ;;
    *) step "a $damage patch on the server sends its file to the whole object" ;;
  esac
  make_library "$build/$lib" "$number"
  if [ "$damage" = corrupted-chunked ]; then publish_build "$number.0"; else publish "$build" "$number.0" --patches-from 1; fi
  read -r name stored < <(listed_patch "$lib") || fail "no patch listed for $lib"
  if [ "$damage" = missing ]; then
    rm "$SERVER/patches/$name"
  else
    head -c "$stored" /dev/urandom >"$SERVER/patches/$name"
  fi
  mark=$(log_mark)
  launcher update
  expect_patch_install "$build" "$number.0"
  requests=$(requests_since "$mark")
  grep -q "\"GET /patches/$name HTTP/1.1\"" <<<"$requests" || fail "the $damage patch was not asked for"
  object_asked=$(grep -c "\"GET /objects/$(sha256_of "$build/$lib") HTTP/1.1\" range=\"-\" 200" <<<"$requests" || true)
  if [ "$damage" = corrupted-chunked ]; then
    assert_eq "$object_asked" 0 "object requests after the corrupted patch of a chunked build"
    grep -q '"GET /chunks/' <<<"$requests" || fail "the chunks were not fetched after the corrupted patch"
  else
    assert_eq "$object_asked" 1 "object requests after the $damage patch"
  fi
  number=$((number + 1))
done
