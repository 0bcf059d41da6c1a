#!/usr/bin/env bash
# Content already on this machine travels no more: a renamed 64 MiB file, a
# duplicated one and a change of the executable bit alone make no object or
# chunk request; a first install with --seed-folder of a second install, or
# with a file:// mirror (a copy of the server folder), asks nginx for no
# data; a seed file whose bytes are not its hash is not used, and nothing in
# a seed folder is written.
source "$(dirname "$0")/lib.sh"

data=Tessil.app/Contents/Resources/Data
build=$E2E_TMP/build
second=$E2E_TMP/second

# launcher_with COMMAND ARGS...: as `launcher COMMAND`, with more arguments.
launcher_with() {
  LAST_OUT=$E2E_TMP/last.out
  LAST_ERR=$E2E_TMP/last.err
  set +e
  OSTMERE_UPDATE_URL=$UPDATE_URL OSTMERE_GAME_DIR=$CLIENT \
    timeout -k 5 "$E2E_TIMEOUT" "$LAUNCHER" "$@" >"$LAST_OUT" 2>"$LAST_ERR" </dev/null
  LAST_STATUS=$?
  set -e
  [ "$LAST_STATUS" -ne 124 ] && [ "$LAST_STATUS" -ne 137 ] || fail "ostmere-launcher $* did not end within $E2E_TIMEOUT s"
}

# data_requests REQUESTS: the requests for content (objects, chunks, chunk
# lists, packages, packed manifests).
data_requests() {
  grep -E '"GET /(objects|chunks|chunk-lists|packages|manifests)/' <<<"$1" || true
}

# folder_state DIR: every path below DIR with its kind, mode, size, time and content hash.
folder_state() {
  (cd "$1" && find . -printf '%y %m %s %T@ %P\n' | LC_ALL=C sort
   find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}

step "a build with a 64 MiB file installs"
make_build "$build" 1
head -c $((64 * 1024 * 1024)) /dev/urandom >"$build/$data/big.pak"
chmod 0644 "$build/$data/big.pak"
nginx_start
publish "$build" 1.0
launcher update
expect_installed "$build" 1.0

step "a rename, a duplicate and an executable-bit change make no object or chunk request"
mkdir -p "$build/$data/moved"
mv "$build/$data/big.pak" "$build/$data/moved/big renamed.pak"
cp "$build/$data/levels/level2.dat" "$build/$data/levels/level2 copy.dat"
chmod 0755 "$build/$data/settings.ini"
publish "$build" 2.0 --chunks --chunk-size 256K
mark=$(log_mark)
launcher update
expect_status 0
expect_stdout 2.0
assert_client_is "$build"
assert_no_leftovers
requests=$(requests_since "$mark")
assert_eq "$(data_requests "$requests" | grep -v '/manifests/')" "" "content requests"

step "a first install with --seed-folder of a second install asks for no data"
mv "$CLIENT" "$second"
folder_state "$second" >"$E2E_TMP/second.before"
mark=$(log_mark)
launcher_with update --seed-folder "$second"
expect_status 0
expect_stdout 2.0
assert_client_is "$build"
assert_no_leftovers
assert_eq "$(data_requests "$(requests_since "$mark")" | grep -v '/manifests/')" "" "content requests"
folder_state "$second" >"$E2E_TMP/second.after"
diff "$E2E_TMP/second.before" "$E2E_TMP/second.after" >&2 || fail "the seed folder changed"

step "a seed file whose bytes are not its hash is not used"
rm -rf "$CLIENT"
level1=$(sha256_of "$build/$data/levels/level1.dat")
# Same size, other bytes: only its hash tells.
printf 'XXXX' | dd of="$second/$data/levels/level1.dat" bs=1 seek=100 conv=notrunc status=none
mark=$(log_mark)
OSTMERE_SEED_FOLDERS="/nonexistent-is-not-here-either:" launcher update || true
expect_status 1
expect_last_stderr "Carpeta de origen local inválida: /nonexistent-is-not-here-either"
OSTMERE_SEED_FOLDERS=":$second" launcher update
expect_status 0
assert_client_is "$build"
requests=$(data_requests "$(requests_since "$mark")" | grep -v '/manifests/')
assert_eq "$(grep -oE '/objects/[0-9a-f]{64}' <<<"$requests" | sort -u)" "/objects/$level1" "objects fetched"
grep -qE '/(packages|chunks)/' <<<"$requests" && fail "more than the one object was fetched: $requests"

step "a first install from a file:// mirror asks nginx for no data"
rm -rf "$CLIENT"
mark=$(log_mark)
OSTMERE_MIRRORS="file://$SERVER" launcher update
expect_status 0
expect_stdout 2.0
assert_client_is "$build"
assert_eq "$(data_requests "$(requests_since "$mark")")" "" "content requests to nginx"

step "an object a file:// mirror lacks comes from the next source"
rm -rf "$CLIENT"
copy=$E2E_TMP/usb
cp -a "$SERVER" "$copy"
rm -f "$copy/objects/$level1"
mark=$(log_mark)
OSTMERE_MIRRORS="file://$copy" launcher update
expect_status 0
assert_client_is "$build"
# (A source that failed is asked last by the run's other downloads, as any mirror.)
grep -q "\"GET /objects/$level1 HTTP/1.1\" range=\"-\" 200" <<<"$(requests_since "$mark")" ||
  fail "the object the copy lacks was not fetched from nginx"
