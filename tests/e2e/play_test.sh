#!/usr/bin/env bash
# Starting the client from the terminal (`play`), local mode without a
# server, a published build without the client (exit 3), and the usage texts.
source "$(dirname "$0")/lib.sh"

build=$E2E_TMP/build
make_build "$build" 1
nginx_start
publish "$build" 1.0 --package
export TESSIL_MARKER=$E2E_TMP/played

step "play installs, checks and starts the client in the client folder"
launcher play
expect_status 0
assert_exists "$TESSIL_MARKER" "the client did not run"
assert_eq "$(cat "$TESSIL_MARKER")" "$(cd "$CLIENT" && pwd -P)" "working folder of the client"
assert_client_is "$build"
assert_installed_record

step "play reports a client that ends with a non-zero status"
rm -f "$TESSIL_MARKER"
TESSIL_EXIT=3 launcher play
expect_status 1
assert_exists "$TESSIL_MARKER" "the client did not run"
expect_last_stderr "Tessil terminó con exit status: 3"

step "local mode (blank update URL) starts the installed client without any request"
rm -f "$TESSIL_MARKER"
mark=$(log_mark)
launcher play "  "
expect_status 0
assert_exists "$TESSIL_MARKER" "the client did not run in local mode"
launcher update ""
expect_status 0
expect_stdout "Local"
assert_eq "$(requests_since "$mark" | wc -l)" 0 "requests in local mode"

step "local mode without a client fails"
client_kept=$CLIENT
CLIENT=$E2E_TMP/empty-client
launcher update ""
expect_status 1
expect_last_stderr "No se encontró el cliente Tessil en la carpeta de instalación"
CLIENT=$client_kept

step "a published build without the data folder ends with exit status 3"
incomplete=$E2E_TMP/incomplete
cp -a "$build" "$incomplete"
rm -r "$incomplete/Tessil.app/Contents/Resources"
publish "$incomplete" 1.1
CLIENT=$E2E_TMP/fresh-client
launcher update
expect_status 3
expect_stdout ""
expect_last_stderr "El build publicado está incompleto"
assert_client_is "$incomplete"
assert_installed_record
rm -f "$TESSIL_MARKER"
launcher play
expect_status 1
expect_last_stderr "El build publicado está incompleto"
assert_absent "$TESSIL_MARKER" "play started a client whose build is incomplete"

step "usage"
launcher --version
expect_status 0
[[ $(cat "$LAST_OUT") =~ ^ostmere-launcher\ [0-9] ]] || fail "--version printed '$(cat "$LAST_OUT")'"
launcher --help
expect_status 0
grep -q update "$LAST_OUT" || fail "--help does not name the update sub-command"
launcher frobnicate
expect_status 2
