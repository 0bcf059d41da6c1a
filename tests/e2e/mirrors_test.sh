#!/usr/bin/env bash
# Mirrors (OSTMERE_MIRRORS) against several nginx servers: the package and
# the objects come from the first mirror that works and the manifest only
# from the update server; a mirror that answers 404, one that serves wrong
# bytes for one object and one stopped in the middle of a capped download
# (OSTMERE_MAX_RATE) are passed over; when every source fails, the run ends
# with the last source's error; a mirror's mutated package is read by the
# unpack before its hash fails, and the right build is installed.
source "$(dirname "$0")/lib.sh"

data=Tessil.app/Contents/Resources/Data
v1=$E2E_TMP/build-1
make_build "$v1" 1
nginx_start
publish "$v1" 1.0 --package

# Mirrors of the published folder, each an nginx of its own.
nginx_start_extra a "$SERVER"
mirror_a=$EXTRA_URL
nginx_start_extra b "$SERVER"
mirror_b=$EXTRA_URL
mkdir -p "$E2E_TMP/empty"
nginx_start_extra empty "$E2E_TMP/empty"
mirror_empty=$EXTRA_URL

# log_of NAME: the access log of nginx_start_extra's server NAME.
log_of() { echo "$E2E_TMP/nginx-$1/access.log"; }
# since NAME MARK: its requests after MARK (see requests_since).
since() { ACCESS_LOG=$(log_of "$1") requests_since "$2"; }
mark_of() { ACCESS_LOG=$(log_of "$1") log_mark; }
# object_requests REQUESTS: "sha range status" per object request.
object_requests() {
  sed -n 's|.*"GET /objects/\([0-9a-f]*\) HTTP/1.1" range="\([^"]*\)" \([0-9]*\) .*|\1 \2 \3|p' <<<"$1"
}
# new_version DIR VERSION FROM: a copy of FROM with one file changed and one added.
new_version() {
  cp -a "$3" "$1"
  printf 'version=%s\n' "$2" >"$1/$data/settings.ini"
  head -c 30000 /dev/urandom >"$1/$data/new-$2.dat"
  chmod 0644 "$1/$data/settings.ini" "$1/$data/new-$2.dat"
}
# manifest_only REQUESTS: the update server was asked for what says which
# build is current alone: the release, and the manifest (packed, when the
# mirror lacks it, or plain, on a server without a release).
manifest_only() {
  [ -n "$1" ] && ! grep -qvE "\"GET /($RELEASE_REL|$MANIFEST_REL|manifests/[0-9a-f]{64}) HTTP/1.1\"" <<<"$1" ||
    fail "the update server was asked for more than the manifest: $1"
}

export OSTMERE_MIRRORS="$mirror_a $mirror_b"

step "a first installation takes the package from the first mirror and the manifest from the update server"
main=$(log_mark) a=$(mark_of a) b=$(mark_of b)
launcher update
expect_status 0
expect_stdout "1.0"
assert_client_is "$v1"
assert_installed_record
manifest_only "$(requests_since "$main")"
package=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bootstrap"]["path"])' "$SERVER/$MANIFEST_REL")
assert_eq "$(since a "$a" | grep -c "\"GET /$package HTTP/1.1\" range=\"-\" 200")" 1 "package requests at mirror a"
assert_eq "$(since a "$a" | grep -c "\"GET /manifests/$(sha256_of "$SERVER/$MANIFEST_REL") HTTP/1.1\" range=\"-\" 200")" 1 \
  "packed manifest requests at mirror a"
assert_eq "$(since a "$a" | wc -l)" 2 "requests at mirror a (the packed manifest and the package)"
assert_eq "$(since b "$b" | wc -l)" 0 "requests at mirror b"

step "an update takes every object from the first mirror"
v2=$E2E_TMP/build-2
new_version "$v2" 2 "$v1"
publish "$v2" 2.0
main=$(log_mark) a=$(mark_of a) b=$(mark_of b)
launcher update
expect_status 0
expect_stdout "2.0"
assert_client_is "$v2"
manifest_only "$(requests_since "$main")"
expected=$(for path in "$data/settings.ini" "$data/new-2.dat"; do echo "$(sha256_of "$v2/$path") - 200"; done | sort)
assert_eq "$(object_requests "$(since a "$a")" | sort)" "$expected" "objects from mirror a"
assert_eq "$(since b "$b" | wc -l)" 0 "requests at mirror b"

step "a mirror that answers 404 is passed over"
v3=$E2E_TMP/build-3
new_version "$v3" 3 "$v2"
publish "$v3" 3.0
export OSTMERE_MIRRORS="$mirror_empty $mirror_a"
main=$(log_mark) a=$(mark_of a) empty=$(mark_of empty)
launcher update
expect_status 0
expect_stdout "3.0"
assert_client_is "$v3"
manifest_only "$(requests_since "$main")"
# The packed manifest is asked of it first; once it failed, the run asks it last.
asked=$(since empty "$empty" | grep -o '"GET [^"]*" range="[^"]*" [0-9]*' || true)
[ -n "$asked" ] || fail "the empty mirror was not asked"
! grep -v ' 404$' <<<"$asked" || fail "the empty mirror served something"
expected=$(for path in "$data/settings.ini" "$data/new-3.dat"; do echo "$(sha256_of "$v3/$path") - 200"; done | sort)
assert_eq "$(object_requests "$(since a "$a")" | sort)" "$expected" "objects from mirror a"

step "a mirror that serves wrong bytes for one object: that object comes from the next source, from its first byte"
v4=$E2E_TMP/build-4
new_version "$v4" 4 "$v3"
publish "$v4" 4.0
bad_sha=$(sha256_of "$v4/$data/new-4.dat")
cp -a "$SERVER" "$E2E_TMP/wrong"
head -c 30000 /dev/urandom >"$E2E_TMP/wrong/objects/$bad_sha"   # same length, other bytes
nginx_start_extra wrong "$E2E_TMP/wrong"
export OSTMERE_MIRRORS="$EXTRA_URL $mirror_a"
main=$(log_mark) a=$(mark_of a) wrong=$(mark_of wrong)
launcher update
expect_status 0
expect_stdout "4.0"
assert_client_is "$v4"
manifest_only "$(requests_since "$main")"
grep -q "^$bad_sha - 200$" <<<"$(object_requests "$(since wrong "$wrong")")" ||
  fail "the wrong bytes were not served: $(since wrong "$wrong")"
# The other object may come from mirror a too, once the wrong mirror has moved last.
assert_eq "$(object_requests "$(since a "$a")" | grep -c "^$bad_sha ")" 1 "requests for the object at mirror a"
grep -q "^$bad_sha - 200$" <<<"$(object_requests "$(since a "$a")")" ||
  fail "mirror a did not serve the object from its first byte: $(since a "$a")"
nginx_stop_extra wrong

step "a mirror stopped in the middle of a capped download: the next source resumes it"
v5=$E2E_TMP/build-5
new_version "$v5" 5 "$v4"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$v5/$data/big.bin"
chmod 0644 "$v5/$data/big.bin"
publish "$v5" 5.0
big_sha=$(sha256_of "$v5/$data/big.bin")
partial=$CLIENT/.ostmere-downloads/$big_sha
partial_size() { stat -c %s "$partial" 2>/dev/null || echo 0; }
partial_exceeds() { [ "$(partial_size)" -gt "$1" ]; }
export OSTMERE_MIRRORS="$mirror_a $mirror_b" OSTMERE_MAX_RATE=512K
main=$(log_mark) b=$(mark_of b)
launcher_bg capped update
wait_for "the download from mirror a" 30 partial_exceeds 262144
nginx_stop_extra a
bg_wait "$BG_PID" capped
expect_status 0
expect_stdout "5.0"
assert_client_is "$v5"
manifest_only "$(requests_since "$main")"
resumed=$(object_requests "$(since b "$b")" | grep "^$big_sha " || true)
[[ $resumed =~ ^$big_sha\ bytes=([0-9]+)-\ 206$ ]] || fail "mirror b did not resume the big object: $resumed"
[ "${BASH_REMATCH[1]}" -ge 262144 ] || fail "mirror b resumed from byte ${BASH_REMATCH[1]}"
unset OSTMERE_MAX_RATE

step "every source failing ends the run with the last source's error"
v6=$E2E_TMP/build-6
new_version "$v6" 6 "$v5"
publish "$v6" 6.0
gone_sha=$(sha256_of "$v6/$data/new-6.dat")
rm "$SERVER/objects/$gone_sha"
# One mirror: the object's last source is the update server whichever download fails first.
export OSTMERE_MIRRORS="$mirror_b"
launcher update
expect_status 1
expect_last_stderr "HTTP status client error (404 Not Found) for url ($UPDATE_URL/objects/$gone_sha)"
assert_client_is "$v5"

# Unchecked bytes reach the parsers: the package's tail and the entries
# unpacked while it downloads come from the first mirror before any hash has
# vouched for them. Under the sanitizer build a memory error or undefined
# behaviour in libzip's reading or the inflater would end the run.
step "a mirror with a mutated tail and other early bytes: the unpack reads them and the right build is installed"
unset OSTMERE_MIRRORS
big=$E2E_TMP/build-big
make_build "$big" 7
head -c 3000000 /dev/urandom >"$big/$data/large.dat"
chmod 0644 "$big/$data/large.dat"
publish "$big" 7.0 --package
package=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bootstrap"]["path"])' "$SERVER/$MANIFEST_REL")
size=$(stat -c %s "$SERVER/$package")
mkdir -p "$E2E_TMP/mutated/$(dirname "$package")" "$E2E_TMP/mutated/manifests"
# The packed manifest is there too: a mirror that lacks it would be asked last for the package.
cp "$SERVER"/manifests/* "$E2E_TMP/mutated/manifests/"
nginx_start_extra mutated "$E2E_TMP/mutated"
export OSTMERE_MIRRORS=$EXTRA_URL
for mutation in crc offsets sizes names; do
  # The package with bytes 200 to 8391 flipped and every central directory
  # record changed as the mutation says.
  python3 - "$SERVER/$package" "$E2E_TMP/mutated/$package" "$mutation" <<'EOF'
import struct, sys
source, target, mutation = sys.argv[1:4]
data = bytearray(open(source, "rb").read())
for i in range(200, 200 + 8192):
    data[i] ^= 0x5A
end = data.rfind(b"PK\x05\x06")
count, = struct.unpack_from("<H", data, end + 10)
at, = struct.unpack_from("<I", data, end + 16)
records = []
for _ in range(count):
    assert data[at:at + 4] == b"PK\x01\x02"
    records.append(at)
    name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
    at += 46 + name + extra + comment
offsets = [struct.unpack_from("<I", data, r + 42)[0] for r in records]
for k, r in enumerate(records):
    if mutation == "crc":
        data[r + 16] ^= 0xFF
    elif mutation == "offsets":  # each entry's data is looked for at the next entry's header
        struct.pack_into("<I", data, r + 42, offsets[(k + 1) % len(records)])
    elif mutation == "sizes":
        compressed, plain = struct.unpack_from("<II", data, r + 20)
        struct.pack_into("<II", data, r + 20, compressed // 2 + 1, plain + 4096)
    elif mutation == "names":
        data[r + 46] ^= 0x01
open(target, "wb").write(data)
EOF
  rm -rf "$CLIENT"
  mutated=$(mark_of mutated)
  launcher update
  expect_status 0
  expect_stdout "7.0"
  assert_client_is "$big"
  ! grep -q -e 'AddressSanitizer' -e 'runtime error' "$LAST_ERR" || fail "a sanitizer reported ($mutation): $(cat "$LAST_ERR")"
  requests=$(since mutated "$mutated")
  grep -q "\"GET /$package HTTP/1.1\" range=\"bytes=$((size - 262144))-\" 206" <<<"$requests" ||
    fail "the mutated tail was not fetched ($mutation): $requests"
  grep -q "\"GET /$package HTTP/1.1\" range=\"bytes=0-$((size - 262144 - 1))\" 206" <<<"$requests" ||
    fail "the mutated early bytes were not fetched while the unpack ran ($mutation): $requests"
done
nginx_stop_extra mutated
unset OSTMERE_MIRRORS

step "no mirror was ever asked for the release or the plain manifest (only packed ones, by hash)"
for name in a b empty wrong mutated; do
  ! grep -q '"GET /v1/' "$(log_of "$name")" || fail "mirror $name was asked for something below v1/"
done
