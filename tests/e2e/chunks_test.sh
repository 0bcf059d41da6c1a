#!/usr/bin/env bash
# Chunked updates: an edited large file fetches only the chunks it lacks, a
# renamed file is rebuilt from its old copy, a corrupted or missing chunk on
# the server sends its file to the whole object, a killed run resumes its chunks with a
# range request, and a launcher that ignores the chunk keys still installs.
source "$(dirname "$0")/lib.sh"

data=Tessil.app/Contents/Resources/Data
build=$E2E_TMP/build

# edit_file FILE EDITS...: rewrites FILE in place; each edit is
# "insert:OFFSET:LENGTH" or "rewrite:OFFSET:LENGTH" (fresh random bytes).
edit_file() {
  python3 - "$@" <<'EOF'
import os, sys
path = sys.argv[1]
with open(path, "rb") as f:
    data = bytearray(f.read())
for edit in sys.argv[2:]:
    kind, offset, length = edit.split(":")
    offset, length = int(offset), int(length)
    if kind == "insert":
        data[offset:offset] = os.urandom(length)
    else:
        data[offset:offset + length] = os.urandom(length)
with open(path, "wb") as f:
    f.write(data)
EOF
}

# missing_chunks OLD_MANIFEST NEW_MANIFEST PATH [SEED_PATH...]: the chunks of
# PATH in the new manifest that none of the seed paths held in the old one,
# one hash a line, sorted. The lists are read from the server's chunk-lists/.
missing_chunks() {
  python3 - "$SERVER" "$@" <<'EOF'
import json, subprocess, sys
server, old, new, path, seeds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
def files(manifest):
    with open(manifest, encoding="utf-8") as f:
        return {e["path"]: e for e in json.load(f)["files"]}
def chunks(entry):
    if "chunk_list" not in entry:
        return set()
    records = subprocess.run(["zstd", "-dc", f"{server}/chunk-lists/{entry['chunk_list']['sha256']}"],
                             check=True, capture_output=True).stdout
    return {records[i:i + 32].hex() for i in range(0, len(records), 40)}
held = set().union(*(chunks(files(old).get(p, {})) for p in seeds))
for sha in sorted(chunks(files(new)[path]) - held):
    print(sha)
EOF
}

# fetched_chunks REQUESTS: the chunks fetched with status 200 or 206, sorted.
fetched_chunks() {
  grep -oE '"GET /chunks/[0-9a-f]{64} HTTP/1.1" range="[^"]*" 20[06]' <<<"$1" |
    sed -E 's|"GET /chunks/([0-9a-f]{64}).*|\1|' | LC_ALL=C sort || true
}

# expect_chunk_install BUILD VERSION: as expect_installed, with the installed
# record compared to the published manifest without its chunk keys (the
# record holds no chunk lists).
expect_chunk_install() {
  expect_status 0
  expect_stdout "$2"
  assert_client_is "$1"
  python3 - "$SERVER/$MANIFEST_REL" "$CLIENT/.ostmere-installed.json" <<'EOF' || fail "the installed record differs from the published manifest"
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    published = json.load(f)
with open(sys.argv[2], encoding="utf-8") as f:
    record = json.load(f)
published.pop("chunking", None)
for entry in published["files"]:
    entry.pop("chunk_list", None)
sys.exit(0 if published == record else 1)
EOF
  assert_no_leftovers
}

save_manifest() { cp "$SERVER/$MANIFEST_REL" "$E2E_TMP/manifest-$1.json"; }

step "a chunked build installs"
make_build "$build" 1
head -c $((64 * 1024 * 1024)) /dev/urandom >"$build/$data/big.pak"
head -c $((6 * 1024 * 1024)) /dev/urandom >"$build/$data/old.pak"
chmod 0644 "$build/$data/big.pak" "$build/$data/old.pak"
nginx_start
publish "$build" 1.0 --chunks --chunk-size 256K
save_manifest 1
launcher update
expect_chunk_install "$build" 1.0

step "an edited file fetches only the chunks it lacks; a renamed file comes from its old copy"
edit_file "$build/$data/big.pak" insert:$((10 * 1024 * 1024)):4000 rewrite:$((40 * 1024 * 1024)):65536
mv "$build/$data/old.pak" "$build/$data/new.pak"
publish "$build" 2.0 --chunks --chunk-size 256K
save_manifest 2
mark=$(log_mark)
launcher update
expect_chunk_install "$build" 2.0
requests=$(requests_since "$mark")
expected=$(missing_chunks "$E2E_TMP/manifest-1.json" "$E2E_TMP/manifest-2.json" "$data/big.pak" \
  "$data/big.pak" "$data/old.pak")
[ -n "$expected" ] || fail "the edit left every chunk as it was"
assert_eq "$(fetched_chunks "$requests")" "$expected" "the chunks fetched"
if grep -q '"GET /objects/' <<<"$requests"; then
  fail "whole objects were fetched: $(grep '"GET /objects/' <<<"$requests")"
fi

# A chunk the server sends wrong, or lacks, costs its file the saving only.
for damage in corrupted missing; do
  case $damage in
    corrupted) version=3.0 at=20 ;;
    missing) version=3.5 at=25 ;;
  esac
  step "a $damage chunk on the server sends its file to the whole object"
  save_manifest before
  edit_file "$build/$data/big.pak" rewrite:$((at * 1024 * 1024)):65536
  publish "$build" "$version" --chunks --chunk-size 256K
  # sed, unlike head, reads to the end: the script never writes into a closed pipe.
  bad=$(missing_chunks "$E2E_TMP/manifest-before.json" "$SERVER/$MANIFEST_REL" "$data/big.pak" "$data/big.pak" |
    sed -n 1p)
  [ -n "$bad" ] || fail "the edit left every chunk as it was"
  if [ "$damage" = corrupted ]; then
    size=$(stat -c %s "$SERVER/chunks/$bad")
    head -c "$size" /dev/urandom >"$SERVER/chunks/$bad"
  else
    rm "$SERVER/chunks/$bad"
  fi
  big_sha=$(sha256_of "$build/$data/big.pak")
  mark=$(log_mark)
  launcher update
  expect_chunk_install "$build" "$version"
  requests=$(requests_since "$mark")
  grep -q "\"GET /chunks/$bad HTTP/1.1\"" <<<"$requests" || fail "the $damage chunk was not asked for"
  grep -q "\"GET /objects/$big_sha HTTP/1.1\" range=\"-\" 200" <<<"$requests" ||
    fail "the whole object was not fetched after the $damage chunk"
done

step "a run killed while fetching chunks resumes them with a range request"
edit_file "$build/$data/big.pak" rewrite:$((30 * 1024 * 1024)):$((3 * 1024 * 1024))
publish "$build" 4.0 --chunks --chunk-size 256K
touch "$NGINX_DIR/slow-chunks"
partial_chunk() {
  local file
  for file in "$CLIENT"/.ostmere-downloads/chunks/*; do
    [ "$(stat -c %s "$file")" -gt 65536 ] && { echo "$file"; return 0; }
  done
  return 1
}
launcher_bg killed update
killed=$BG_PID
wait_for "a partial chunk" 60 partial_chunk >/dev/null
kill -KILL "$killed"
bg_wait "$killed" killed
assert_eq "$LAST_STATUS" 137 "exit status of the killed run"
# Chunks that finished before the kill sit beside the partial ones, so the
# check covers every chunk file the killed run left rather than one guess.
declare -A held
for file in "$CLIENT"/.ostmere-downloads/chunks/*; do
  held[$(basename "$file")]=$(stat -c %s "$file")
done
rm -f "$NGINX_DIR/slow-chunks"
mark=$(log_mark)
launcher update
expect_chunk_install "$build" 4.0
requests=$(requests_since "$mark")
resumed_count=0
for name in "${!held[@]}"; do
  [ "${held[$name]}" -gt 0 ] || continue
  asked=$(grep "\"GET /chunks/$name HTTP/1.1\"" <<<"$requests" || true)
  [ -n "$asked" ] || continue
  [[ $asked =~ range=\"bytes=([0-9]+)-\"\ 206 ]] ||
    fail "chunk $name held ${held[$name]} bytes and was fetched again from its start: $asked"
  [ "${BASH_REMATCH[1]}" -gt 0 ] && [ "${BASH_REMATCH[1]}" -le "${held[$name]}" ] ||
    fail "the range of $name starts at ${BASH_REMATCH[1]}, the partial chunk held ${held[$name]} bytes"
  resumed_count=$((resumed_count + 1))
done
[ "$resumed_count" -gt 0 ] || fail "no partial chunk was resumed with a 206 answer"
if grep -q '"GET /objects/' <<<"$requests"; then fail "whole objects were fetched after the kill"; fi

step "a launcher that ignores the chunk keys installs from whole objects"
python3 - "$SERVER/$MANIFEST_REL" <<'EOF'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    manifest = json.load(f)
manifest.pop("chunking")
for entry in manifest["files"]:
    entry.pop("chunk_list", None)
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write(json.dumps(manifest, separators=(",", ":"), ensure_ascii=False))
EOF
# Without the release, this launcher reads the edited manifest.json.
rm "$SERVER/$RELEASE_REL"
rm -rf "$CLIENT"
mark=$(log_mark)
launcher update
expect_installed "$build" 4.0
if grep -q '"GET /chunks/' <<<"$(requests_since "$mark")"; then fail "chunks were fetched without chunk lists"; fi
