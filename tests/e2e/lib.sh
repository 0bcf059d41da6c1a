# Shared helpers of the end-to-end tests; sourced by every tests/e2e/*_test.sh.
#
# Each test script runs the built programs (ostmere-publish, ostmere-launcher)
# against a real nginx on loopback. Everything lives in one temporary folder
# that the exit trap removes, after stopping nginx and every launcher the
# script started in the background. On a failure the trap prints what the
# last launcher wrote and the end of nginx's logs first.
#
# Needs OSTMERE_BUILD_DIR (the cmake build folder holding both programs).
# OSTMERE_E2E_KEEP=1 keeps the temporary folder for a look after a failure.

set -euo pipefail
shopt -s nullglob

: "${OSTMERE_BUILD_DIR:?set OSTMERE_BUILD_DIR to the cmake build folder holding ostmere-launcher}"
OSTMERE_BUILD_DIR=$(cd "$OSTMERE_BUILD_DIR" && pwd)
LAUNCHER=$OSTMERE_BUILD_DIR/ostmere-launcher
PUBLISH=$OSTMERE_BUILD_DIR/ostmere-publish
for program in "$LAUNCHER" "$PUBLISH"; do
  [ -x "$program" ] || { echo "e2e: $program is missing: build it first" >&2; exit 1; }
done
source "$(dirname "${BASH_SOURCE[0]}")/../../dev/lib/nginx.bash"
for tool in nginx curl python3 timeout; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (./dev/setup installs it)" >&2; exit 1; }
done

# The launcher honours the proxy variables: a proxy of the caller's must not
# stand between it and the loopback server.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# Nor a cap or mirrors of the caller's: a script sets its own.
unset OSTMERE_MAX_RATE OSTMERE_MIRRORS OSTMERE_SEED_FOLDERS
# Under a sanitizer build a leak or undefined behaviour fails the run that has it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

E2E_TIMEOUT=${OSTMERE_E2E_TIMEOUT:-120}  # seconds any one launcher run may take
E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/ostmere-e2e.XXXXXX")
SERVER=$E2E_TMP/server        # what ostmere-publish writes and nginx serves
CLIENT=$E2E_TMP/client        # OSTMERE_GAME_DIR of the launcher runs
UPDATE_URL=                   # set by nginx_start
NGINX_DIR=$E2E_TMP/nginx
ACCESS_LOG=$NGINX_DIR/access.log
E2E_STEP="(setup)"
E2E_BACKGROUND=()             # pids of launchers started in the background
E2E_NGINX_PIDS=()             # every nginx started, nginx_start's and nginx_start_extra's
declare -A E2E_EXTRA_PIDS=()  # nginx_start_extra's, by name
E2E_WATCHDOG=
E2E_SKIP_STATUS=77            # ctest's SKIP_RETURN_CODE for these scripts
LAST_OUT=$E2E_TMP/last.out
LAST_ERR=$E2E_TMP/last.err
LAST_STATUS=
: >"$LAST_OUT"; : >"$LAST_ERR"

e2e_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in "${E2E_BACKGROUND[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  nginx_stop
  for pid in "${E2E_NGINX_PIDS[@]}"; do nginx_pid=$pid nginx_stop; done
  [ -z "$E2E_WATCHDOG" ] || kill "$E2E_WATCHDOG" 2>/dev/null || true
  if [ "$status" -ne 0 ] && [ "$status" -ne "$E2E_SKIP_STATUS" ]; then
    {
      echo "---- last launcher stdout"; tail -n 20 "$LAST_OUT" 2>/dev/null || true
      echo "---- last launcher stderr"; tail -n 40 "$LAST_ERR" 2>/dev/null || true
      echo "---- nginx access log (end)"; tail -n 20 "$ACCESS_LOG" 2>/dev/null || true
      echo "---- nginx error log (end)"; tail -n 10 "$NGINX_DIR/error.log" 2>/dev/null || true
    } >&2
  fi
  if [ "${OSTMERE_E2E_KEEP:-0}" = 1 ]; then
    echo "e2e: kept $E2E_TMP" >&2
  else
    rm -rf "$E2E_TMP"
  fi
  [ "$status" -eq 0 ] && echo "PASS $(basename "$0")"
  exit "$status"
}
trap e2e_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- reporting

step() {
  E2E_STEP=$*
  echo "== $*"
}

fail() {
  echo "FAIL [$E2E_STEP]: $*" >&2
  exit 1
}

# e2e_skip REASON: ends the script as skipped, saying why; only for a tool
# that cannot run here.
e2e_skip() {
  echo "SKIP $(basename "$0"): $*"
  exit "$E2E_SKIP_STATUS"
}

# ------------------------------------------------------------ sample builds

# make_build DIR [VERSION]: a small client build. The executable is a script
# that writes its working folder to $TESSIL_MARKER (when set) and exits with
# $TESSIL_EXIT (default 0). Holds a symbolic link, an empty file, a name with
# a space and non-ASCII names; every mode is exactly 0755 or 0644.
make_build() {
  local dir=$1 version=${2:-1}
  local app=$dir/Tessil.app/Contents
  rm -rf "$dir"
  mkdir -p "$app/MacOS" "$app/Resources/Data/levels" "$app/Resources/Data/café"
  cat >"$app/MacOS/Tessil" <<'EOF'
#!/bin/sh
# Sample Tessil client: says where it runs, then ends.
if [ -n "${TESSIL_MARKER:-}" ]; then pwd >"$TESSIL_MARKER"; fi
exit "${TESSIL_EXIT:-0}"
EOF
  printf '<?xml version="1.0"?>\n<plist><dict><key>CFBundleVersion</key><string>%s</string></dict></plist>\n' \
    "$version" >"$app/Info.plist"
  head -c 40000 /dev/urandom >"$app/Resources/Data/levels/level1.dat"
  head -c 12345 /dev/urandom >"$app/Resources/Data/levels/level2.dat"
  printf 'quality=high\nversion=%s\n' "$version" >"$app/Resources/Data/settings.ini"
  printf 'hola\n' >"$app/Resources/Data/café/ü.txt"
  printf 'Tessil sample build %s\n' "$version" >"$app/Resources/Data/read me.txt"
  : >"$app/Resources/Data/empty.bin"
  ln -s levels/level1.dat "$app/Resources/Data/current.dat"
  find "$dir" -type f -exec chmod 0644 {} +
  chmod 0755 "$app/MacOS/Tessil"
}

# publish BUILD VERSION [ostmere-publish options...]: publishes into $SERVER.
publish() {
  local build=$1 version=$2; shift 2
  "$PUBLISH" "$@" --version "$version" "$build" "$SERVER" >"$E2E_TMP/publish.log" 2>&1 ||
    { cat "$E2E_TMP/publish.log" >&2; fail "ostmere-publish failed"; }
}

MANIFEST_REL=v1/macos-x86_64/manifest.json
RELEASE_REL=v1/macos-x86_64/release.json

# sha256_of FILE
sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

# replace_package ARCHIVE: makes ARCHIVE the server's initial package: stored
# under packages/<sha256>.zip (the old package removed) and named by the
# manifest's bootstrap record, written back compactly in its own key order.
# The release goes: it names the manifest as published, and launchers then
# read the edited manifest.json.
replace_package() {
  local archive=$1 sha size
  sha=$(sha256_of "$archive")
  size=$(stat -c %s "$archive")
  rm -f "$SERVER"/packages/*.zip "$SERVER/$RELEASE_REL"
  mkdir -p "$SERVER/packages"
  cp "$archive" "$SERVER/packages/$sha.zip"
  python3 - "$SERVER/$MANIFEST_REL" "$sha" "$size" <<'EOF'
import json, sys
path, sha, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path, encoding="utf-8") as f:
    manifest = json.load(f)
manifest["bootstrap"] = {"path": f"packages/{sha}.zip", "size": size, "sha256": sha}
with open(path, "w", encoding="utf-8") as f:
    f.write(json.dumps(manifest, separators=(",", ":"), ensure_ascii=False))
EOF
}

# -------------------------------------------------------------------- nginx

# nginx_start [--tls PROTOCOLS]: serves $SERVER on a free loopback port
# (dev/lib/nginx.bash, whose --tls it passes on) and sets UPDATE_URL. Three
# switches change its answers without a restart: the file
# $NGINX_DIR/packages-fail makes every /packages/ request end with status 500,
# and $NGINX_DIR/slow-objects limits every /objects/ answer (slow-chunks every
# /chunks/ answer) to 256 KiB/s.
# $ACCESS_LOG records, per request: time, request line, Range header, status
# and body bytes. With --tls the certificate is $NGINX_DIR/cert.pem and the
# error log also records every failed TLS handshake.
nginx_start() {
  nginx_serve "$SERVER" "$NGINX_DIR" --access-log "$@" --server-lines "
    location /packages/ {
      if (-f $NGINX_DIR/packages-fail) { return 500; }
    }
    location /objects/ {
      if (-f $NGINX_DIR/slow-objects) { set \$limit_rate 262144; }
    }
    location /chunks/ {
      if (-f $NGINX_DIR/slow-chunks) { set \$limit_rate 262144; }
    }" || fail "nginx did not start"
  UPDATE_URL=$nginx_url
  E2E_NGINX_PIDS+=("$nginx_pid")
  e2e_watchdog
}

# nginx_start_extra NAME ROOT: one more nginx, beside nginx_start's, serving
# ROOT on another free loopback port from its own folder $E2E_TMP/nginx-NAME
# (the same configuration: its access log is that folder's access.log, read
# with `ACCESS_LOG=that requests_since MARK`); sets EXTRA_URL. nginx_start's
# server, UPDATE_URL, NGINX_DIR and ACCESS_LOG stay as they were.
# nginx_stop_extra NAME stops it; the exit trap stops it otherwise.
nginx_start_extra() {
  local name=$1
  # nginx_start writes these: locals keep its writes to this call.
  local SERVER=$2 NGINX_DIR=$E2E_TMP/nginx-$1 nginx_pid= nginx_url= UPDATE_URL=
  local ACCESS_LOG=$NGINX_DIR/access.log
  nginx_start
  E2E_EXTRA_PIDS[$name]=$nginx_pid
  EXTRA_URL=$UPDATE_URL
}

# nginx_stop_extra NAME: stops nginx_start_extra's server NAME.
nginx_stop_extra() {
  local nginx_pid=${E2E_EXTRA_PIDS[$1]:?no extra nginx named $1}
  local stopped=$nginx_pid pid kept=()
  nginx_stop
  for pid in "${E2E_NGINX_PIDS[@]}"; do [ "$pid" = "$stopped" ] || kept+=("$pid"); done
  E2E_NGINX_PIDS=("${kept[@]}")
  unset "E2E_EXTRA_PIDS[$1]"
}

# e2e_watchdog: should this script be killed without its exit trap (SIGKILL),
# a watcher stops every nginx and removes the temporary folder anyway.
e2e_watchdog() {
  [ -z "$E2E_WATCHDOG" ] || kill "$E2E_WATCHDOG" 2>/dev/null || true
  local script=$$ servers=("${E2E_NGINX_PIDS[@]}")
  (
    trap '' INT
    while kill -0 "$script" 2>/dev/null; do sleep 1; done
    kill -TERM "${servers[@]}" 2>/dev/null
    [ "${OSTMERE_E2E_KEEP:-0}" = 1 ] || rm -rf "$E2E_TMP"
  ) </dev/null >/dev/null 2>&1 &
  E2E_WATCHDOG=$!
}

# log_mark: the number of access-log lines so far (for requests_since).
log_mark() { wc -l <"$ACCESS_LOG"; }

# requests_since MARK: the access-log lines written after MARK. nginx writes
# a line once it has finished the answer, which can be a moment after the
# client has read it all: wait until the count stays put for 0.3 s (at most 5 s).
requests_since() {
  local mark=$1 last=-1 now i
  for i in $(seq 1 50); do
    now=$(wc -l <"$ACCESS_LOG")
    [ "$now" -eq "$last" ] && break
    last=$now
    sleep 0.3
  done
  tail -n +"$((mark + 1))" "$ACCESS_LOG"
}

# ---------------------------------------------------------------- launchers

# launcher COMMAND [URL]: one headless run with the client folder $CLIENT and
# the update URL (default $UPDATE_URL; pass "" for local mode), bounded by
# $E2E_TIMEOUT. Sets LAST_STATUS; stdout and stderr are in LAST_OUT, LAST_ERR.
launcher() {
  local command=$1 url=${2-$UPDATE_URL}
  LAST_OUT=$E2E_TMP/last.out
  LAST_ERR=$E2E_TMP/last.err
  set +e
  OSTMERE_UPDATE_URL=$url OSTMERE_GAME_DIR=$CLIENT \
    timeout -k 5 "$E2E_TIMEOUT" "$LAUNCHER" "$command" >"$LAST_OUT" 2>"$LAST_ERR" </dev/null
  LAST_STATUS=$?
  set -e
  [ "$LAST_STATUS" -ne 124 ] && [ "$LAST_STATUS" -ne 137 ] ||
    fail "ostmere-launcher $command did not end within $E2E_TIMEOUT s"
}

# launcher_bg NAME COMMAND: starts a run in the background; its pid is
# printed to NAME.pid, its output goes to $E2E_TMP/NAME.out and NAME.err.
launcher_bg() {
  local name=$1 command=$2
  OSTMERE_UPDATE_URL=$UPDATE_URL OSTMERE_GAME_DIR=$CLIENT \
    "$LAUNCHER" "$command" >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err" </dev/null &
  E2E_BACKGROUND+=("$!")
  # shellcheck disable=SC2034  # read by the calling script
  BG_PID=$!
}

# bg_wait PID NAME: waits (bounded) for the background launcher NAME; sets
# LAST_STATUS, LAST_OUT and LAST_ERR to its outcome.
bg_wait() {
  local pid=$1 name=$2 i
  LAST_OUT=$E2E_TMP/$name.out
  LAST_ERR=$E2E_TMP/$name.err
  for i in $(seq 1 $((E2E_TIMEOUT * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "background launcher $pid did not end within $E2E_TIMEOUT s"
  set +e
  wait "$pid" 2>/dev/null   # no job-control notice for a killed run
  LAST_STATUS=$?
  set -e
}

# wait_for DESCRIPTION SECONDS COMMAND...: polls COMMAND every 0.05 s.
wait_for() {
  local what=$1 seconds=$2; shift 2
  for _ in $(seq 1 $((seconds * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  fail "timed out after $seconds s waiting for $what"
}

# ---------------------------------------------------------------- assertions

expect_status() {
  [ "$LAST_STATUS" -eq "$1" ] ||
    fail "exit status $LAST_STATUS, expected $1; stderr ends with: $(tail -n 1 "$LAST_ERR")"
}

expect_stdout() {
  local got
  got=$(cat "$LAST_OUT")
  [ "$got" = "$1" ] || fail "stdout is '$got', expected '$1'"
}

# expect_last_stderr TEXT: the last line of stderr equals TEXT.
expect_last_stderr() {
  local got
  got=$(tail -n 1 "$LAST_ERR")
  [ "$got" = "$1" ] || fail "last stderr line is '$got', expected '$1'"
}

# expect_last_stderr_matches REGEX
expect_last_stderr_matches() {
  local got
  got=$(tail -n 1 "$LAST_ERR")
  [[ $got =~ $1 ]] || fail "last stderr line is '$got', expected it to match /$1/"
}

assert_exists() { [ -e "$1" ] || [ -L "$1" ] || fail "${2:-$1 is missing}"; }
assert_absent() { { [ ! -e "$1" ] && [ ! -L "$1" ]; } || fail "${2:-$1 should not exist}"; }
assert_same_bytes() { cmp -s "$1" "$2" || fail "${3:-$1 and $2 differ}"; }

assert_mode() {
  local got
  got=$(stat -c %a "$1")
  [ "$got" = "$2" ] || fail "mode of $1 is $got, expected $2"
}

assert_link() {
  [ -L "$1" ] || fail "$1 is not a symbolic link"
  local got
  got=$(readlink "$1")
  [ "$got" = "$2" ] || fail "$1 points to '$got', expected '$2'"
}

assert_eq() { [ "$1" = "$2" ] || fail "${3:-values differ}: '$1' != '$2'"; }

# tree_listing DIR: one line per file or link below DIR (bookkeeping names
# excluded): kind, mode, path and, for links, the target.
tree_listing() {
  (cd "$1" && find . -mindepth 1 \( -type f -o -type l \) ! -path './.ostmere*' \
    -printf '%y %m %P %l\n' | LC_ALL=C sort)
}

# assert_client_is BUILD: the client folder holds exactly BUILD's files and
# links, with the same bytes, modes and link targets.
assert_client_is() {
  local build=$1
  if ! diff <(tree_listing "$build") <(tree_listing "$CLIENT") >"$E2E_TMP/tree.diff"; then
    cat "$E2E_TMP/tree.diff" >&2
    fail "the client folder does not hold the files of $build (< build, > client)"
  fi
  local path
  while IFS= read -r -d '' path; do
    cmp -s "$build/$path" "$CLIENT/$path" || fail "content of $path differs from $build"
  done < <(cd "$build" && find . -mindepth 1 -type f -printf '%P\0')
}

# assert_installed_record: the installed record equals the published manifest
# byte for byte, and the verification cache was written.
assert_installed_record() {
  assert_same_bytes "$CLIENT/.ostmere-installed.json" "$SERVER/$MANIFEST_REL" \
    "the installed record differs from the published manifest"
  assert_exists "$CLIENT/.ostmere-verified.json" "the verification cache was not written"
  python3 -c 'import json, sys; json.load(open(sys.argv[1]))["files"]' "$CLIENT/.ostmere-verified.json" ||
    fail "the verification cache is not a JSON object with files"
}

# assert_no_leftovers: neither the staging nor the downloads folder is left.
assert_no_leftovers() {
  assert_absent "$CLIENT/.ostmere-update" "the staging folder .ostmere-update was left behind"
  assert_absent "$CLIENT/.ostmere-downloads" "the downloads folder .ostmere-downloads was left behind"
}

# expect_installed BUILD VERSION: the last run ended with status 0 printing
# VERSION, and left the client folder holding exactly BUILD, its installed
# record and verification cache, and neither staging nor downloads folder.
expect_installed() {
  expect_status 0
  expect_stdout "$2"
  assert_client_is "$1"
  assert_installed_record
  assert_no_leftovers
}
