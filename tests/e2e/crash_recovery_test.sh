#!/usr/bin/env bash
# A run killed in the middle of its apply: strace kills the launcher at its
# N-th rename (N = 1, 2, ... until a run gets through), and the next run must
# start from exactly the old build or exactly the new one: a staging folder
# with a journal is rolled back, one whose journal was already removed only
# goes away.
source "$(dirname "$0")/lib.sh"
command -v strace >/dev/null || fail "strace is not installed (./dev/setup installs it)"

v1=$E2E_TMP/build-1
v2=$E2E_TMP/build-2
make_build "$v1" 1
nginx_start
publish "$v1" 1.0
cp "$SERVER/$MANIFEST_REL" "$E2E_TMP/manifest-1.json"

step "install 1.0 and keep a copy of the installed folder"
launcher update
expect_status 0
assert_client_is "$v1"
cp -a "$CLIENT" "$E2E_TMP/client-1"

# 2.0 replaces two files, adds one and drops one: the apply renames old files
# to the backup, staged files into place, and the installed record last.
data=Tessil.app/Contents/Resources/Data
cp -a "$v1" "$v2"
printf '<?xml version="1.0"?>\n<plist><dict/></plist>\n' >"$v2/Tessil.app/Contents/Info.plist"
printf 'quality=ultra\n' >"$v2/$data/settings.ini"
printf 'new in 2.0\n' >"$v2/$data/news.txt"
rm "$v2/$data/levels/level2.dat"
chmod 0644 "$v2/Tessil.app/Contents/Info.plist" "$v2/$data/settings.ini" "$v2/$data/news.txt"
publish "$v2" 2.0
cp "$SERVER/$MANIFEST_REL" "$E2E_TMP/manifest-2.json"

# which_build: "1.0" or "2.0" when the client folder holds exactly that build
# and its installed record, "mixed" otherwise.
which_build() {
  local version
  for version in 1 2; do
    local build=$E2E_TMP/build-$version
    if diff -q <(tree_listing "$build") <(tree_listing "$CLIENT") >/dev/null &&
       cmp -s "$CLIENT/.ostmere-installed.json" "$E2E_TMP/manifest-$version.json" &&
       (cd "$build" && find . -type f -print0 | xargs -0 -I{} cmp -s {} "$CLIENT/{}"); then
      echo "$version.0"; return
    fi
  done
  echo mixed
}

# strace counts each system call apart for when=N, and the apply renames
# beneath held folders (renameat) while the bookkeeping files are replaced by
# path (rename): each call is crashed at in turn, N = 1, 2, ... of it alone.
rolled_back=0 kept_new=0 points=0
for call in renameat rename; do
crash=0
while :; do
  crash=$((crash + 1))
  [ "$crash" -le 40 ] || fail "still killed at the 40th $call: the apply never got through"
  step "update to 2.0 killed at its $call $crash (when it gets that far), then the next start"
  rm -rf "$CLIENT"
  cp -a "$E2E_TMP/client-1" "$CLIENT"
  set +e
  # In a subshell whose stderr is dropped, with the shell's notice of the kill.
  (OSTMERE_UPDATE_URL=$UPDATE_URL OSTMERE_GAME_DIR=$CLIENT ASAN_OPTIONS=detect_leaks=0 \
    timeout -k 5 "$E2E_TIMEOUT" strace -f -qq -o "$E2E_TMP/strace.log" \
      -e trace=rename,renameat,renameat2 \
      -e inject=$call:signal=SIGKILL:when=$crash \
      "$LAUNCHER" update >"$E2E_TMP/last.out" 2>"$E2E_TMP/last.err" </dev/null
   exit $?) 2>/dev/null
  status=$?
  set -e
  LAST_OUT=$E2E_TMP/last.out LAST_ERR=$E2E_TMP/last.err
  if ! grep -q 'killed by SIGKILL' "$E2E_TMP/strace.log"; then
    # Fewer renames than $crash: this run went through untouched.
    LAST_STATUS=$status
    expect_status 0
    expect_stdout "2.0"
    [ "$crash" -gt 1 ] || fail "the update made no $call at all"
    break
  fi
  points=$((points + 1))
  state=$(which_build)
  journal=absent
  [ -e "$CLIENT/.ostmere-update/journal.json" ] && journal=present

  # The next run recovers first; a server path without a manifest then ends
  # it, so what recovery left can be inspected before any new download.
  launcher update "$UPDATE_URL/no-such-prefix"
  expect_status 1
  assert_absent "$CLIENT/.ostmere-update" "the next run's start left the staging folder"
  after=$(which_build)
  case "$after" in
    1.0) rolled_back=$((rolled_back + 1)) ;;
    2.0) kept_new=$((kept_new + 1))
         [ "$journal" = absent ] || fail "a journal was left, yet the new build stayed" ;;
    *) fail "after a kill at $call $crash (journal $journal, folder $state) the next start left a mixed folder" ;;
  esac
  if [ "$journal" = present ] && [ "$after" != 1.0 ]; then
    fail "a journal was present, yet the old build was not restored"
  fi
  echo "   folder after the kill: $state, journal $journal; after the next start: $after"

  launcher update
  expect_status 0
  expect_stdout "2.0"
  assert_client_is "$v2"
  assert_installed_record
  # Killed after its apply, a run leaves its downloads folder; the next run
  # finds the client up to date and leaves that folder alone.
  assert_absent "$CLIENT/.ostmere-update" "the staging folder was left behind"
done
done
echo "   $points crash points: $rolled_back rolled back to 1.0, $kept_new kept 2.0"
[ "$rolled_back" -ge 3 ] || fail "fewer than three crash points inside the journalled apply"
