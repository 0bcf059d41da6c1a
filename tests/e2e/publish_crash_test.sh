#!/usr/bin/env bash
# A publish killed, or failing, at any step: strace kills ostmere-publish at
# each rename and each unlink it makes while it publishes build 2 over build
# 1 (signed, chunked, with a package), and, in a second pass, fails each of
# its writes with ENOSPC. After each, the server folder that nginx serves
# must let a launcher trusting the key update to build 1 or build 2, whole,
# and `play` start it; and the release must name a packed manifest that is
# whole, signed, and whose files are all there.
source "$(dirname "$0")/lib.sh"
for tool in strace minisign zstd; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (./dev/setup installs it)"
done

v1=$E2E_TMP/build-1
v2=$E2E_TMP/build-2
make_build "$v1" 1
# 2.0 edits the middle of a chunked file (a few new chunks), changes a small
# file and adds one.
data=Tessil.app/Contents/Resources/Data
cp -a "$v1" "$v2"
python3 - "$v2/$data/levels/level1.dat" <<'EOF'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[20000:20100] = b"x" * 100
open(path, "wb").write(data)
EOF
printf 'quality=ultra\n' >"$v2/$data/settings.ini"
printf 'new in 2.0\n' >"$v2/$data/news.txt"
chmod 0644 "$v2/$data/settings.ini" "$v2/$data/news.txt"

"$PUBLISH" keygen "$E2E_TMP/maker.key" "$E2E_TMP/maker.pub" >/dev/null || fail "keygen failed"
export OSTMERE_TRUSTED_KEYS
OSTMERE_TRUSTED_KEYS=$(sed -n 2p "$E2E_TMP/maker.pub")
options=(--package --chunks --chunk-size 1K --sign-key "$E2E_TMP/maker.key")
nginx_start

step "publish and install 1.0"
publish "$v1" 1.0 "${options[@]}" --serial 1
launcher update
expect_status 0
expect_stdout 1.0
assert_client_is "$v1"
cp -a "$CLIENT" "$E2E_TMP/client-1"
cp -a "$SERVER" "$E2E_TMP/server-1"

# release_check: the release names manifests/<sha256>, a frame of `stored`
# bytes holding `size` bytes with that hash, signed by the key over those
# bytes with that hash in the trusted comment; every object, list, chunk and
# package the manifest names is there. Prints the manifest's version.
release_check() {
  python3 - "$SERVER" "$E2E_TMP/maker.pub" "$E2E_TMP/released" <<'EOF'
import hashlib, json, os, subprocess, sys
server, public_key, scratch = sys.argv[1:4]
def fail(why):
    sys.exit(f"release: {why}")
release = json.load(open(f"{server}/v1/macos-x86_64/release.json"))
ref = release["manifest"]
frame = f"{server}/manifests/{ref['sha256']}"
if os.path.getsize(frame) != ref["stored"]:
    fail(f"{frame} is not {ref['stored']} bytes")
text = subprocess.run(["zstd", "-dc", frame], check=True, capture_output=True).stdout
if len(text) != ref["size"] or hashlib.sha256(text).hexdigest() != ref["sha256"]:
    fail(f"{frame} does not hold the manifest named")
os.makedirs(scratch, exist_ok=True)
open(f"{scratch}/manifest.json", "wb").write(text)
open(f"{scratch}/manifest.json.minisig", "w").write(release["signature"])
verified = subprocess.run(["minisign", "-V", "-p", public_key, "-m", f"{scratch}/manifest.json"],
                          capture_output=True, text=True)
if verified.returncode != 0 or f"manifest:{ref['sha256']}" not in verified.stdout:
    fail(f"the signature does not check: {verified.stdout} {verified.stderr}")
manifest = json.loads(text)
needed = []
for entry in manifest["files"]:
    if entry["link"] is None:
        needed.append(f"objects/{entry['sha256']}")
    if "chunk_list" in entry:
        listed = f"chunk-lists/{entry['chunk_list']['sha256']}"
        records = subprocess.run(["zstd", "-dc", f"{server}/{listed}"], check=True, capture_output=True).stdout
        if hashlib.sha256(records).hexdigest() != entry["chunk_list"]["sha256"]:
            fail(f"{listed} does not hold the list named")
        needed += [f"chunks/{records[i:i + 32].hex()}" for i in range(0, len(records), 40)]
if manifest.get("bootstrap"):
    needed.append(manifest["bootstrap"]["path"])
missing = [path for path in needed if not os.path.isfile(f"{server}/{path}")]
if missing:
    fail(f"missing {missing}")
print(manifest["version"])
EOF
}

# served_state: what a launcher may read, as one line (the served files and
# the store's names), so that a state met before is not checked again.
served_state() {
  (cd "$SERVER" && cat v1/macos-x86_64/{release.json,manifest.json,manifest.json.minisig} 2>/dev/null |
    sha256sum && find objects chunks chunk-lists packages manifests -type f ! -name '*.partial' 2>/dev/null |
    LC_ALL=C sort | sha256sum) | tr -d '\n -'
}

declare -A seen=()
checked=0 split=0
# check_served LABEL: a fresh copy of the 1.0 client updates to 1.0 or 2.0
# and play starts it.
check_served() {
  local label=$1 state version
  state=$(served_state)
  [ -z "${seen[$state]:-}" ] || return 0
  seen[$state]=$label
  checked=$((checked + 1))
  version=$(release_check) || fail "after $label: the release is broken"
  [ "$version" = 1.0 ] || [ "$version" = 2.0 ] || fail "after $label: the release names version '$version'"
  rm -rf "$CLIENT"
  cp -a "$E2E_TMP/client-1" "$CLIENT"
  local mark
  mark=$(log_mark)
  launcher update
  # A launcher that reads no release meets manifest.json and its signature,
  # renamed one right after the other: a kill between the two renames
  # leaves them apart, which such a launcher refuses without changing
  # anything. One that reads the release never looks at them.
  if ! requests_since "$mark" | grep -q '"GET /v1/macos-x86_64/release.json ' &&
     ! minisign -Vq -p "$E2E_TMP/maker.pub" -m "$SERVER/$MANIFEST_REL" >/dev/null 2>&1; then
    expect_status 1
    expect_last_stderr "Firma del manifiesto inválida"
    assert_client_is "$v1"
    split=$((split + 1))
    return 0
  fi
  expect_status 0
  version=$(cat "$LAST_OUT")
  case $version in
    1.0) assert_client_is "$v1" ;;
    2.0) assert_client_is "$v2" ;;
    *) fail "after $label: update printed '$version'" ;;
  esac
  rm -f "$E2E_TMP/played"
  TESSIL_MARKER=$E2E_TMP/played launcher play "  "
  expect_status 0
  assert_exists "$E2E_TMP/played" "after $label: play did not start the client"
}

# publish_traced LOG STRACE_OPTIONS...: publishes 2.0 over a fresh copy of
# the 1.0 server under strace; sets status to the publisher's exit status.
publish_traced() {
  local log=$1; shift
  rm -rf "$SERVER"
  cp -a "$E2E_TMP/server-1" "$SERVER"
  set +e
  (ASAN_OPTIONS=detect_leaks=0 timeout -k 5 "$E2E_TIMEOUT" strace -f -qq -o "$log" "$@" \
    "$PUBLISH" "${options[@]}" --serial 2 --version 2.0 "$v2" "$SERVER" >"$E2E_TMP/publish.out" \
    2>"$E2E_TMP/publish.err"; exit $?) 2>/dev/null
  status=$?
  set -e
}

for call in rename unlink unlinkat renameat renameat2; do
  when=0
  while :; do
    when=$((when + 1))
    [ "$when" -le 100 ] || fail "still killed at the 100th $call"
    step "publish 2.0 killed at its $call $when"
    publish_traced "$E2E_TMP/strace.log" -e trace="$call" -e inject="$call:signal=SIGKILL:when=$when"
    if ! grep -q 'killed by SIGKILL' "$E2E_TMP/strace.log"; then
      [ "$status" -eq 0 ] || fail "publish exited with $status: $(cat "$E2E_TMP/publish.err")"
      check_served "the whole publish"
      break
    fi
    check_served "a kill at $call $when"
  done
  echo "   $((when - 1)) kill points at $call"
done

when=0
while :; do
  when=$((when + 1))
  [ "$when" -le 400 ] || fail "still failing at the 400th write"
  step "publish 2.0 with its write $when failing (ENOSPC)"
  publish_traced "$E2E_TMP/strace.log" -y -e trace=write -e inject="write:error=ENOSPC:when=$when"
  if ! grep -q 'INJECTED' "$E2E_TMP/strace.log"; then
    [ "$status" -eq 0 ] || fail "publish exited with $status: $(cat "$E2E_TMP/publish.err")"
    break
  fi
  # A write of the server's files that fails stops the publish with 1 and
  # its reason; the sanitizer's own probes and the summary may fail unseen.
  [ "$status" -eq 0 ] || [ "$status" -eq 1 ] || fail "publish exited with $status: $(cat "$E2E_TMP/publish.err")"
  if grep 'INJECTED' "$E2E_TMP/strace.log" | grep -q "$SERVER"; then
    [ "$status" -eq 1 ] || fail "a failed write of the server folder went unnoticed"
    grep -q '^ostmere-publish: ' "$E2E_TMP/publish.err" || fail "no reason on stderr: $(cat "$E2E_TMP/publish.err")"
  fi
  check_served "a failed write $when"
done
echo "   $((when - 1)) writes failed one at a time"
echo "   $checked distinct served states checked; $split left manifest.json and its signature apart"
[ "$checked" -ge 5 ] || fail "fewer distinct served states than expected: $checked"
