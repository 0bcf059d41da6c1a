#!/usr/bin/env bash
# First installations: from the publisher's initial package, from archives
# made by Info-ZIP zip and by bsdtar, per file when the server has no package
# (404), and the failure when the package request ends with status 500.
source "$(dirname "$0")/lib.sh"

build=$E2E_TMP/build
make_build "$build" 1
nginx_start

# install_from_package DESCRIPTION: a first installation into an empty client
# folder that must be served by the package alone.
install_from_package() {
  rm -rf "$CLIENT"
  local mark
  mark=$(log_mark)
  launcher update
  expect_installed "$build" 1.0
  assert_mode "$CLIENT/Tessil.app/Contents/MacOS/Tessil" 755
  assert_mode "$CLIENT/Tessil.app/Contents/Resources/Data/settings.ini" 644
  assert_link "$CLIENT/Tessil.app/Contents/Resources/Data/current.dat" levels/level1.dat
  local requests package
  requests=$(requests_since "$mark")
  package=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bootstrap"]["path"])' \
    "$SERVER/$MANIFEST_REL")
  grep -q "\"GET /$RELEASE_REL HTTP/1.1\" range=\"-\" \(200\|404\)" <<<"$requests" || fail "no release request: $requests"
  grep -q -E "\"GET /($MANIFEST_REL|manifests/[0-9a-f]{64}) HTTP/1.1\" range=\"-\" 200" <<<"$requests" ||
    fail "no manifest request: $requests"
  grep -q "\"GET /$package HTTP/1.1\" range=\"-\" 200" <<<"$requests" || fail "the package $package was not fetched: $requests"
  ! grep -q '/objects/' <<<"$requests" || fail "a package installation fetched objects: $requests"
  assert_eq "$(wc -l <<<"$requests")" 3 "requests of $1 (release, manifest and package only)"
}

step "first installation from the package of ostmere-publish --package"
publish "$build" 1.0 --package
install_from_package "the publisher's package"

step "first installation from an Info-ZIP archive (zip -y -r, links kept)"
(cd "$build" && zip -q -y -r -D "$E2E_TMP/info-zip.zip" Tessil.app)
replace_package "$E2E_TMP/info-zip.zip"
install_from_package "the Info-ZIP package"

step "first installation from a bsdtar archive under Ostmere/ with the launcher's own files"
pkgroot=$E2E_TMP/pkgroot
mkdir -p "$pkgroot/Ostmere/Ostmere.app/Contents/MacOS"
cp -a "$build/Tessil.app" "$pkgroot/Ostmere/"
printf 'launcher\n' >"$pkgroot/Ostmere/tessil-launcher.exe"
printf 'Léeme\n' >"$pkgroot/Ostmere/LEEME.txt"
printf '#!/bin/sh\n' >"$pkgroot/Ostmere/Ostmere.app/Contents/MacOS/Ostmere"
# Files and links only: a folder entry has no place in a package.
(cd "$pkgroot" && find Ostmere ! -type d -print | bsdtar --format zip -n -cf "$E2E_TMP/bsdtar.zip" -T -)
replace_package "$E2E_TMP/bsdtar.zip"
install_from_package "the bsdtar package"
assert_absent "$CLIENT/Ostmere" "the launcher's own files were unpacked"
assert_absent "$CLIENT/LEEME.txt" "the launcher's own files were unpacked"

step "a package answered with 404 falls back to per-file downloads"
rm -rf "$CLIENT"
rm -f "$SERVER"/packages/*.zip
mark=$(log_mark)
launcher update
expect_installed "$build" 1.0
requests=$(requests_since "$mark")
grep -q '"GET /packages/[0-9a-f]*\.zip HTTP/1.1" range="-" 404' <<<"$requests" || fail "no 404 package request: $requests"
# One request per distinct object (the link has none): compare with the server's objects.
objects=$(grep -c '"GET /objects/[0-9a-f]* HTTP/1.1" range="-" 200' <<<"$requests" || true)
assert_eq "$objects" "$(ls "$SERVER/objects" | wc -l)" "objects fetched one by one"
if grep -qi 'error' "$LAST_ERR"; then fail "the 404 fallback printed an error: $(cat "$LAST_ERR")"; fi

step "a package answered with 500 ends the run and leaves no staging folder"
publish "$build" 1.0 --package
rm -rf "$CLIENT"
touch "$NGINX_DIR/packages-fail"
mark=$(log_mark)
launcher update
rm -f "$NGINX_DIR/packages-fail"
expect_status 1
expect_last_stderr_matches '500'
assert_absent "$CLIENT/.ostmere-update" "the staging folder was left behind after the failure"
assert_absent "$CLIENT/Tessil.app" "a failed first installation left client files"
assert_absent "$CLIENT/.ostmere-installed.json" "a failed first installation wrote the installed record"
requests=$(requests_since "$mark")
grep -q '"GET /packages/[0-9a-f]*\.zip HTTP/1.1" range="-" 500' <<<"$requests" || fail "no 500 package request: $requests"
! grep -q '/objects/' <<<"$requests" || fail "a failed package request fell back to objects: $requests"

step "the next run installs from the package once the server answers again"
launcher update
expect_installed "$build" 1.0

step "a package longer than its tail is unpacked while it downloads, its tail fetched first and no byte twice"
big=$E2E_TMP/build-big
cp -a "$build" "$big"
head -c 3000000 /dev/urandom >"$big/Tessil.app/Contents/Resources/Data/levels/large.dat"
chmod 0644 "$big/Tessil.app/Contents/Resources/Data/levels/large.dat"
publish "$big" 1.1 --package
rm -rf "$CLIENT"
mark=$(log_mark)
launcher update
expect_installed "$big" 1.1
requests=$(requests_since "$mark")
package=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bootstrap"]["path"])' "$SERVER/$MANIFEST_REL")
size=$(stat -c %s "$SERVER/$package")
# First the last 256 KiB with the central directory, then the bytes before them.
grep -q "\"GET /$package HTTP/1.1\" range=\"bytes=$((size - 262144))-\" 206" <<<"$requests" ||
  fail "no request for the package's tail: $requests"
grep -q "\"GET /$package HTTP/1.1\" range=\"bytes=0-$((size - 262144 - 1))\" 206" <<<"$requests" ||
  fail "the package's bytes before its tail were not fetched: $requests"
assert_eq "$(wc -l <<<"$requests")" 4 "requests (release, packed manifest, the package's tail, the bytes before it)"
assert_eq "$(grep "\"GET /$package " <<<"$requests" | awk '{ sent += $NF } END { print sent }')" "$size" \
  "package bytes served"
