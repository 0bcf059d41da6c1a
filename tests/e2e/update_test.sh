#!/usr/bin/env bash
# Updates of an installed client: only changed objects are fetched, dropped
# files go, unchanged files stay untouched; an up-to-date client costs one
# request; a file changed behind the verification cache's back is restored by
# a repair.
source "$(dirname "$0")/lib.sh"

v1=$E2E_TMP/build-1
v2=$E2E_TMP/build-2
make_build "$v1" 1
nginx_start

step "install version 1.0"
publish "$v1" 1.0 --package
launcher update
expect_installed "$v1" 1.0

data=Tessil.app/Contents/Resources/Data
unchanged=("Tessil.app/Contents/MacOS/Tessil" "Tessil.app/Contents/Info.plist" "$data/café/ü.txt"
           "$data/read me.txt" "$data/empty.bin")
identity() { stat -c '%i %.9Y' "$CLIENT/$1"; }
declare -A before
for path in "${unchanged[@]}"; do before[$path]=$(identity "$path"); done

step "update to 2.0: two changed files, one new, one dropped"
cp -a "$v1" "$v2"
printf 'quality=ultra\nversion=2\n' >"$v2/$data/settings.ini"
head -c 40000 /dev/urandom >"$v2/$data/levels/level1.dat"
rm "$v2/$data/levels/level2.dat"
printf 'new in 2.0\n' >"$v2/$data/news.txt"
chmod 0644 "$v2/$data/news.txt" "$v2/$data/settings.ini" "$v2/$data/levels/level1.dat"
publish "$v2" 2.0 --package
mark=$(log_mark)
launcher update
expect_installed "$v2" 2.0
assert_absent "$CLIENT/$data/levels/level2.dat" "the dropped file is still there"
for path in "${unchanged[@]}"; do
  assert_eq "$(identity "$path")" "${before[$path]}" "inode and mtime of unchanged $path"
done
requests=$(requests_since "$mark")
fetched=$(grep -o '"GET /objects/[0-9a-f]*' <<<"$requests" | sed 's|.*/||' | sort)
expected=$(for path in "$data/settings.ini" "$data/levels/level1.dat" "$data/news.txt"; do
  sha256_of "$v2/$path"; done | sort)
assert_eq "$fetched" "$expected" "objects fetched by the update (changed and new files only)"
! grep -q '/packages/' <<<"$requests" || fail "an update of an installed client fetched the package: $requests"

step "an up-to-date client costs one request and creates no downloads folder"
mark=$(log_mark)
launcher update
expect_status 0
expect_stdout "2.0"
requests=$(requests_since "$mark")
assert_eq "$(wc -l <<<"$requests")" 1 "requests of an up-to-date run"
grep -q "\"GET /$RELEASE_REL HTTP/1.1\" range=\"-\" 200" <<<"$requests" || fail "the one request is not the release: $requests"
assert_no_leftovers

# corrupt PATH: new bytes of the same length, the modification time put back.
corrupt() {
  local file=$CLIENT/$1
  cp -p "$file" "$E2E_TMP/mtime-reference"
  python3 - "$file" <<'EOF'
import sys
with open(sys.argv[1], "r+b") as f:
    data = f.read()
    f.seek(0)
    f.write(bytes(b ^ 0x20 for b in data))
EOF
  touch -r "$E2E_TMP/mtime-reference" "$file"
  cmp -s "$file" "$v2/$1" && fail "the corruption of $1 changed nothing"
  return 0
}

step "a same-size change with the mtime put back is still seen: the stamp holds the change time"
corrupt "$data/settings.ini"
launcher update
expect_status 0
assert_same_bytes "$CLIENT/$data/settings.ini" "$v2/$data/settings.ini" "update did not restore settings.ini"

step "repair restores a file whose stamp the cache still trusts"
corrupt "$data/settings.ini"
# A change that leaves no trace in the stamp (a flipped bit on the disk, say):
# give the cache the file's present change time.
python3 - "$CLIENT/.ostmere-verified.json" "$CLIENT/$data/settings.ini" "$data/settings.ini" <<'EOF'
import json, os, sys
cache_path, file_path, key = sys.argv[1:]
with open(cache_path, encoding="utf-8") as f:
    cache = json.load(f)
changed = os.lstat(file_path).st_ctime_ns
cache["files"][key]["stamp"]["changed"] = [changed // 10**9, changed % 10**9]
with open(cache_path, "w", encoding="utf-8") as f:
    f.write(json.dumps(cache, separators=(",", ":"), ensure_ascii=False))
EOF
mark=$(log_mark)
launcher update
expect_status 0
expect_stdout "2.0"
cmp -s "$CLIENT/$data/settings.ini" "$v2/$data/settings.ini" &&
  fail "a normal update hashed a file the cache trusts"
assert_eq "$(requests_since "$mark" | wc -l)" 1 "requests of the normal run over the trusted file"
mark=$(log_mark)
launcher repair
expect_installed "$v2" 2.0
requests=$(requests_since "$mark")
assert_eq "$(grep -o '"GET /objects/[0-9a-f]*' <<<"$requests" | sed 's|.*/||')" \
  "$(sha256_of "$v2/$data/settings.ini")" "objects fetched by the repair"

step "a write error that the final sync of the downloads reports fails the update and keeps the downloads"
command -v strace >/dev/null || fail "strace is not installed (./dev/setup installs it)"
v3=$E2E_TMP/build-3
cp -a "$v2" "$v3"
printf 'quality=low\nversion=3\n' >"$v3/$data/settings.ini"
publish "$v3" 3.0
set +e
OSTMERE_UPDATE_URL=$UPDATE_URL OSTMERE_GAME_DIR=$CLIENT ASAN_OPTIONS=detect_leaks=0 \
  timeout -k 5 "$E2E_TIMEOUT" strace -f -qq -o /dev/null -e trace=syncfs -e inject=syncfs:error=EIO \
  "$LAUNCHER" update >"$E2E_TMP/last.out" 2>"$E2E_TMP/last.err" </dev/null
LAST_STATUS=$? LAST_OUT=$E2E_TMP/last.out LAST_ERR=$E2E_TMP/last.err
set -e
expect_status 1
expect_last_stderr_matches '^Input/output error \(os error 5\): .*\.ostmere-update/files$'
assert_client_is "$v2"
assert_absent "$CLIENT/.ostmere-update" "the failed run left its staging folder"
assert_same_bytes "$CLIENT/.ostmere-downloads/$(sha256_of "$v3/$data/settings.ini")" "$v3/$data/settings.ini" \
  "the downloaded object is not kept"
mark=$(log_mark)
launcher update
expect_installed "$v3" 3.0
requests=$(requests_since "$mark")
! grep -q '/objects/' <<<"$requests" || fail "the next run fetched again what it had: $requests"
