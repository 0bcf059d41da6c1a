#!/usr/bin/env bash
# Releases against nginx: an up-to-date check of a chunked, signed build asks
# for the release alone; a new build costs the release, its packed manifest,
# the chunk lists of the files that changed and the chunks they lack, nothing
# else; a server without a release is read as before.
source "$(dirname "$0")/lib.sh"
command -v zstd >/dev/null || fail "zstd is not installed (./dev/setup installs it)"

data=Tessil.app/Contents/Resources/Data
build=$E2E_TMP/build
make_build "$build" 1
head -c $((8 * 1024 * 1024)) /dev/urandom >"$build/$data/big.pak"
chmod 0644 "$build/$data/big.pak"
nginx_start
"$PUBLISH" keygen "$E2E_TMP/maker.key" "$E2E_TMP/maker.pub" >/dev/null 2>&1 || fail "keygen failed"
export OSTMERE_TRUSTED_KEYS=$(sed -n 2p "$E2E_TMP/maker.pub")

# release_manifest: the hash the release names.
release_manifest() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["manifest"]["sha256"])' "$SERVER/$RELEASE_REL"
}
# list_of MANIFEST_SHA PATH: the hash of PATH's chunk list in that packed manifest.
list_of() {
  python3 - "$SERVER" "$1" "$2" <<'PY'
import json, subprocess, sys
server, sha, path = sys.argv[1:]
manifest = json.loads(subprocess.run(["zstd", "-dc", f"{server}/manifests/{sha}"], capture_output=True, check=True).stdout)
print(next(e for e in manifest["files"] if e["path"] == path)["chunk_list"]["sha256"])
PY
}
# chunks_of MANIFEST_SHA PATH: the chunk hashes of PATH's out-of-line list, one a line, sorted.
chunks_of() {
  zstd -dc "$SERVER/chunk-lists/$(list_of "$1" "$2")" |
    python3 -c 'import sys; r = sys.stdin.buffer.read(); print("\n".join(sorted({r[i:i + 32].hex() for i in range(0, len(r), 40)})))'
}
paths_of() { grep -oE '"GET [^ ]+' <<<"$1" | sed 's/"GET //' || true; }

step "a chunked, signed build installs"
publish "$build" 1.0 --chunks --chunk-size 64K --sign-key "$E2E_TMP/maker.key" --serial 100
first=$(release_manifest)
launcher update
expect_status 0
expect_stdout "1.0"
assert_client_is "$build"

step "an up-to-date check asks for the release alone"
mark=$(log_mark)
launcher update
expect_status 0
expect_stdout "1.0"
requests=$(requests_since "$mark")
assert_eq "$(paths_of "$requests")" "/$RELEASE_REL" "the requests of an up-to-date check"
bytes=$(awk '{ print $NF }' <<<"$requests")
[ "$bytes" -le 2048 ] || fail "the release took $bytes bytes"

step "a new build costs its release, manifest, changed lists and missing chunks"
python3 - "$build/$data/big.pak" <<'PY'
import os, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(3 * 1024 * 1024)
    f.write(os.urandom(100000))
PY
publish "$build" 2.0 --chunks --chunk-size 64K --sign-key "$E2E_TMP/maker.key" --serial 200
second=$(release_manifest)
missing=$(comm -13 <(chunks_of "$first" "$data/big.pak") <(chunks_of "$second" "$data/big.pak"))
[ -n "$missing" ] || fail "the edit left every chunk as it was"
mark=$(log_mark)
launcher update
expect_status 0
expect_stdout "2.0"
assert_client_is "$build"
requests=$(requests_since "$mark")
expected=$( { echo "/$RELEASE_REL"; echo "/manifests/$second"; echo "/chunk-lists/$(list_of "$second" "$data/big.pak")";
  sed 's|^|/chunks/|' <<<"$missing"; } | LC_ALL=C sort)
assert_eq "$(paths_of "$requests" | LC_ALL=C sort)" "$expected" "the requests of the update"

step "a server without a release is read as before"
rm "$SERVER/$RELEASE_REL"
rm -rf "$CLIENT"
mark=$(log_mark)
launcher update
expect_status 0
expect_stdout "2.0"
assert_client_is "$build"
requests=$(requests_since "$mark")
assert_eq "$(paths_of "$requests" | head -n 3 | tr '\n' ' ')" \
  "/$RELEASE_REL /$MANIFEST_REL /$MANIFEST_REL.minisig " "the first requests"
