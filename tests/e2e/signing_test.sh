#!/usr/bin/env bash
# Signed manifests against nginx: a launcher that trusts the maker's key
# installs and updates signed builds, refuses a replayed older build with
# its genuine signature (changing nothing), and takes the same build again
# once it is re-signed with the current serial. Without the signature file
# it refuses to update; a mistyped key stops every run before any request.
source "$(dirname "$0")/lib.sh"

v1=$E2E_TMP/build-1
v2=$E2E_TMP/build-2
make_build "$v1" 1
nginx_start

step "keygen"
"$PUBLISH" keygen "$E2E_TMP/maker.key" "$E2E_TMP/maker.pub" >"$E2E_TMP/keygen.log" 2>&1 ||
  { cat "$E2E_TMP/keygen.log" >&2; fail "ostmere-publish keygen failed"; }
key_text=$(sed -n 2p "$E2E_TMP/maker.pub")
grep -qx "launchers trust it with: OSTMERE_TRUSTED_KEYS=$key_text" "$E2E_TMP/keygen.log" ||
  fail "keygen did not print the key text of $E2E_TMP/maker.pub: $(cat "$E2E_TMP/keygen.log")"
export OSTMERE_TRUSTED_KEYS=$key_text

signature_of() { sed -n 3p "$SERVER/$MANIFEST_REL.minisig"; }
recorded_serial() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["serial"])' "$CLIENT/.ostmere-signed.json"; }

step "a signed first install"
publish "$v1" 1.0 --package --sign-key "$E2E_TMP/maker.key" --serial 100
[[ $(signature_of) =~ ^trusted\ comment:\ serial:100\ expires:[0-9]+\ manifest:$(sha256_of "$SERVER/$MANIFEST_REL")$ ]] ||
  fail "the published signature's trusted comment is '$(signature_of)'"
mark=$(log_mark)
launcher update
expect_status 0
expect_stdout "1.0"
assert_client_is "$v1"
assert_installed_record
assert_no_leftovers
assert_eq "$(recorded_serial)" 100 "the recorded serial"
requests=$(requests_since "$mark")
assert_eq "$(head -n 2 <<<"$requests" | grep -o '"GET [^ ]*' | tr '\n' ' ')" \
  "\"GET /$RELEASE_REL \"GET /manifests/$(sha256_of "$SERVER/$MANIFEST_REL") " "the first two requests"

step "keep the 1.0 manifest and its signature for a replay"
cp "$SERVER/$MANIFEST_REL" "$E2E_TMP/replay.json"
cp "$SERVER/$MANIFEST_REL.minisig" "$E2E_TMP/replay.json.minisig"
cp "$SERVER/$RELEASE_REL" "$E2E_TMP/replay-release.json"

step "a signed update to 2.0"
cp -a "$v1" "$v2"
printf 'quality=ultra\nversion=2\n' >"$v2/Tessil.app/Contents/Resources/Data/settings.ini"
chmod 0644 "$v2/Tessil.app/Contents/Resources/Data/settings.ini"
publish "$v2" 2.0 --package --sign-key "$E2E_TMP/maker.key" --serial 200
launcher update
expect_status 0
expect_stdout "2.0"
assert_client_is "$v2"
assert_eq "$(recorded_serial)" 200 "the recorded serial"

step "a replayed older build with its genuine signature is refused and changes nothing"
snapshot() { (cd "$CLIENT" && find . -printf '%y %m %s %T@ %p\n' | LC_ALL=C sort); }
before=$(snapshot)
cp "$E2E_TMP/replay.json" "$SERVER/$MANIFEST_REL"
cp "$E2E_TMP/replay.json.minisig" "$SERVER/$MANIFEST_REL.minisig"
cp "$E2E_TMP/replay-release.json" "$SERVER/$RELEASE_REL"
mark=$(log_mark)
launcher update
expect_status 1
expect_last_stderr "Manifiesto anterior al instalado"
assert_eq "$(snapshot)" "$before" "the client folder after the refused replay"
requests=$(requests_since "$mark")
assert_eq "$(grep -c '"GET ' <<<"$requests")" 1 "requests of the refused run (the release alone)"
! grep -q -e '/objects/' -e '/packages/' <<<"$requests" || fail "the refused run fetched more: $requests"

step "the same build re-signed with the current serial is accepted"
publish "$v1" 1.0 --package --sign-key "$E2E_TMP/maker.key" --serial 300
launcher update
expect_status 0
expect_stdout "1.0"
assert_client_is "$v1"
assert_eq "$(recorded_serial)" 300 "the recorded serial"

step "a release without a signature, or a manifest without one, is refused"
python3 - "$SERVER/$RELEASE_REL" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    release = json.load(f)
del release["signature"]
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write(json.dumps(release, separators=(",", ":")))
PY
launcher update
expect_status 1
expect_last_stderr "Firma del manifiesto ausente"
rm "$SERVER/$RELEASE_REL" "$SERVER/$MANIFEST_REL.minisig"
launcher update
expect_status 1
expect_last_stderr "Firma del manifiesto ausente"

step "a mistyped key stops the run before any request"
mark=$(log_mark)
OSTMERE_TRUSTED_KEYS="$key_text x" launcher update
expect_status 1
expect_last_stderr "Clave de firma inválida"
assert_eq "$(requests_since "$mark" | wc -l)" 0 "requests with a mistyped key"
