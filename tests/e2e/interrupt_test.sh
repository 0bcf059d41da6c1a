#!/usr/bin/env bash
# Interrupted downloads: a second run on the same folder is refused while one
# holds it, SIGINT and SIGTERM cancel a download and keep the partial file,
# and a run killed with SIGKILL is resumed by the next run with a range request.
source "$(dirname "$0")/lib.sh"

build=$E2E_TMP/build
make_build "$build" 1
# One object large enough to be caught mid-transfer at 256 KiB/s.
head -c $((4 * 1024 * 1024)) /dev/urandom >"$build/Tessil.app/Contents/Resources/Data/big.bin"
chmod 0644 "$build/Tessil.app/Contents/Resources/Data/big.bin"
big_sha=$(sha256_of "$build/Tessil.app/Contents/Resources/Data/big.bin")
partial=$CLIENT/.ostmere-downloads/$big_sha
nginx_start
publish "$build" 1.0   # no package: per-file downloads
touch "$NGINX_DIR/slow-objects"

partial_size() { stat -c %s "$partial" 2>/dev/null || echo 0; }
partial_exceeds() { [ "$(partial_size)" -gt "$1" ]; }

step "a second update on the same folder is refused while the first downloads"
launcher_bg first update
first=$BG_PID
wait_for "the first run's partial download" 30 partial_exceeds 65536
launcher update
expect_status 1
expect_last_stderr "El juego o una actualización ya están en ejecución"

step "SIGINT cancels the download; the partial file stays for the next run"
kill -INT "$first"
bg_wait "$first" first
expect_status 1
expect_last_stderr "Actualización cancelada"
assert_absent "$CLIENT/.ostmere-update" "the cancelled run left its staging folder"
assert_exists "$partial" "the cancelled run removed its partial download"
assert_absent "$CLIENT/.ostmere-installed.json" "the cancelled run wrote an installed record"
assert_absent "$CLIENT/Tessil.app" "the cancelled run put client files in place"
after_int=$(partial_size)
[ "$after_int" -lt $((4 * 1024 * 1024)) ] || fail "the download was complete before the cancel"

step "SIGTERM cancels the same way, after resuming the partial file"
launcher_bg second update
second=$BG_PID
wait_for "the resumed download to grow" 30 partial_exceeds "$after_int"
kill -TERM "$second"
bg_wait "$second" second
expect_status 1
expect_last_stderr "Actualización cancelada"
assert_absent "$CLIENT/.ostmere-update" "the cancelled run left its staging folder"
assert_exists "$partial" "the cancelled run removed its partial download"

step "a run killed with SIGKILL mid-download is resumed with a range request"
before_kill=$(partial_size)
launcher_bg third update
third=$BG_PID
wait_for "the download to grow" 30 partial_exceeds "$before_kill"
kill -KILL "$third"
bg_wait "$third" third
assert_eq "$LAST_STATUS" 137 "exit status of the killed run"
killed_at=$(partial_size)
[ "$killed_at" -gt 0 ] || fail "no partial download after the kill"
rm -f "$NGINX_DIR/slow-objects"
mark=$(log_mark)
launcher update
expect_installed "$build" 1.0
requests=$(requests_since "$mark")
resumed=$(grep "\"GET /objects/$big_sha HTTP/1.1\"" <<<"$requests" || true)
[[ $resumed =~ range=\"bytes=([0-9]+)-\"\ 206 ]] || fail "the big object was not resumed with a 206 range answer: $resumed"
[ "${BASH_REMATCH[1]}" -gt 0 ] && [ "${BASH_REMATCH[1]}" -le "$killed_at" ] ||
  fail "the range starts at ${BASH_REMATCH[1]}, the partial file held $killed_at bytes"
