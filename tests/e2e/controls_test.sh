#!/usr/bin/env bash
# The player's controls in the real window under Xvfb, clicked with xdotool
# (tests/shell/controls_gui_driver.cpp): a download capped by the settings
# file's cap is paused and resumed, and the resume asks nginx only for the
# bytes after the kept partial; the panel's new cap shows in the rate and is
# kept in the settings file. Screenshots stay in
# $OSTMERE_BUILD_DIR/tests/artefacts/controls.
source "$(dirname "$0")/lib.sh"

DRIVER=$OSTMERE_BUILD_DIR/tests/programs/controls_gui_driver
[ -x "$DRIVER" ] || e2e_skip "the window is not built here (no $DRIVER)"
for tool in xvfb-run xdotool import; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (./dev/setup installs it)" >&2; exit 1; }
done
ARTEFACTS=$OSTMERE_BUILD_DIR/tests/artefacts/controls
rm -rf "$ARTEFACTS"
mkdir -p "$ARTEFACTS"

build=$E2E_TMP/build
make_build "$build" 1
# One object large enough to outlast the clicks at the caps the test sets.
big=$build/Tessil.app/Contents/Resources/Data/big.bin
head -c $((16 * 1024 * 1024)) /dev/urandom >"$big"
chmod 0644 "$big"
big_sha=$(sha256_of "$big")
nginx_start
publish "$build" 1.0   # no package: per-file downloads

step "the window starts with the settings file's cap"
config=$E2E_TMP/config
mkdir -p "$config/ostmere"
printf '{"max_rate":262144}\n' >"$config/ostmere/settings.json"

step "Pausar, Reanudar and the panel, clicked in the window"
mark=$(log_mark)
suppressions=$OSTMERE_SOURCE_DIR/tests/shell/gui_test.lsan.supp
# As the window tests run under ctest: WebKit's uninstrumented JavaScript
# engine releases shared pointers through code the sanitizer instruments,
# whose type check it cannot follow, so such a report does not end the run.
HOME=$E2E_TMP/home XDG_CONFIG_HOME=$config OSTMERE_UPDATE_URL=$UPDATE_URL OSTMERE_GAME_DIR=$CLIENT \
  OSTMERE_CONTROLS_ARTEFACTS=$ARTEFACTS LSAN_OPTIONS=suppressions=$suppressions UBSAN_OPTIONS=print_stacktrace=1 \
  timeout 300 xvfb-run -a -s "-screen 0 1920x1080x24" "$DRIVER" >"$LAST_OUT" 2>"$LAST_ERR" || LAST_STATUS=$?
[ -z "$LAST_STATUS" ] || fail "the window's controls failed with status $LAST_STATUS"
LAST_STATUS=0
grep -E "^paused|^rate" "$LAST_OUT" || true
[[ $(cat "$LAST_OUT") =~ paused\ with\ a\ partial\ of\ ([0-9]+)\ bytes ]] || fail "the driver did not say what the pause kept"
kept=${BASH_REMATCH[1]}
assert_client_is "$build"
assert_installed_record
assert_no_leftovers

step "the resume asked for the bytes after the partial, and nothing already kept again"
requests=$(requests_since "$mark")
big_requests=$(grep "\"GET /objects/$big_sha HTTP/1.1\"" <<<"$requests" || true)
echo "$big_requests"
[ "$(wc -l <<<"$big_requests")" -eq 2 ] || fail "the big object was asked for other than twice: $big_requests"
first=$(head -n 1 <<<"$big_requests")
second=$(tail -n 1 <<<"$big_requests")
[[ $first =~ range=\"-\"\ 200\ ([0-9]+)$ ]] || fail "the first request was not a whole download: $first"
fetched_first=${BASH_REMATCH[1]}
[[ $second =~ range=\"bytes=([0-9]+)-\"\ 206\ ([0-9]+)$ ]] || fail "the resume was not a range answer: $second"
start=${BASH_REMATCH[1]}
fetched_second=${BASH_REMATCH[2]}
[ "$start" -gt 0 ] || fail "the resume started at byte 0"
# Not one byte the pause kept is asked for again.
assert_eq "$start" "$kept" "the resume's first byte against the partial the pause kept"
[ $((start + fetched_second)) -eq $((16 * 1024 * 1024)) ] || fail "the resume did not run to the end"
# nginx counts what it handed to the socket: beyond what the launcher kept,
# that is the socket buffers and the in-flight block, dropped at the pause.
echo "nginx sent before the pause: $fetched_first; the partial kept: $start"
[ "$fetched_first" -ge "$start" ] || fail "the partial holds more than was sent"

step "the panel's last cap is kept for the next start"
assert_eq "$(cat "$config/ostmere/settings.json")" '{"max_rate":0}' "the settings file"
ls "$ARTEFACTS"
