#!/usr/bin/env bash
# The accepted serial and a kill: strace kills a signed update at its N-th
# rename (N = 1, 2, ... until a run gets through). Wherever it stops, a
# folder that holds the new build (no journal left to roll it back) has the
# new build's serial recorded, so the old build's genuine manifest, served
# again, is refused rather than installed over it.
source "$(dirname "$0")/lib.sh"
command -v strace >/dev/null || fail "strace is not installed (./dev/setup installs it)"

v1=$E2E_TMP/build-1
v2=$E2E_TMP/build-2
make_build "$v1" 1
nginx_start
"$PUBLISH" keygen "$E2E_TMP/maker.key" "$E2E_TMP/maker.pub" >/dev/null 2>&1 || fail "keygen failed"
export OSTMERE_TRUSTED_KEYS=$(sed -n 2p "$E2E_TMP/maker.pub")
recorded_serial() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["serial"])' "$CLIENT/.ostmere-signed.json"; }

step "install 1.0 signed with serial 100; keep the server and the folder"
publish "$v1" 1.0 --sign-key "$E2E_TMP/maker.key" --serial 100
launcher update
expect_status 0
cp -a "$CLIENT" "$E2E_TMP/client-1"
cp -a "$SERVER" "$E2E_TMP/server-1"

cp -a "$v1" "$v2"
printf 'quality=ultra\nversion=2\n' >"$v2/Tessil.app/Contents/Resources/Data/settings.ini"
printf 'new in 2.0\n' >"$v2/Tessil.app/Contents/Resources/Data/news.txt"
chmod 0644 "$v2/Tessil.app/Contents/Resources/Data/settings.ini" "$v2/Tessil.app/Contents/Resources/Data/news.txt"
publish "$v2" 2.0 --sign-key "$E2E_TMP/maker.key" --serial 200
cp -a "$SERVER" "$E2E_TMP/server-2"

# serve N: the server folder as the publish of build N left it.
serve() { rm -rf "$SERVER"; cp -a "$E2E_TMP/server-$1" "$SERVER"; }

# strace counts each system call apart for when=N, and the apply renames
# beneath held folders (renameat) while the bookkeeping files are replaced by
# path (rename): each call is crashed at in turn, N = 1, 2, ... of it alone.
new_build_kept=0 points=0
for call in renameat rename; do
crash=0
while :; do
  crash=$((crash + 1))
  [ "$crash" -le 40 ] || fail "still killed at the 40th $call: the update never got through"
  step "update to 2.0 killed at its $call $crash, then 1.0 replayed"
  rm -rf "$CLIENT"
  cp -a "$E2E_TMP/client-1" "$CLIENT"
  serve 2
  set +e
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
    LAST_STATUS=$status
    expect_status 0
    expect_stdout "2.0"
    assert_eq "$(recorded_serial)" 200 "the serial after an update that got through"
    break
  fi
  points=$((points + 1))
  kept=no
  if [ ! -e "$CLIENT/.ostmere-update/journal.json" ] &&
     grep -q '"version":"2.0"' "$CLIENT/.ostmere-installed.json" 2>/dev/null; then
    kept=yes
    new_build_kept=$((new_build_kept + 1))
    assert_eq "$(recorded_serial)" 200 "the serial beside the new build after a kill at $call $crash"
  fi
  # The replay: 1.0's genuine manifest served again is never installed over 2.0.
  serve 1
  launcher update
  if [ "$kept" = yes ]; then
    expect_status 1
    expect_last_stderr "Manifiesto anterior al instalado"
  elif [ "$LAST_STATUS" -eq 0 ]; then
    assert_client_is "$v1"
  else
    expect_last_stderr "Manifiesto anterior al instalado"
  fi
done
done
echo "   $points crash points, $new_build_kept of them left the new build in place"
[ "$new_build_kept" -ge 1 ] || fail "no crash point fell after the apply: the test saw nothing"
