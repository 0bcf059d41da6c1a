#!/usr/bin/env bash
# Serving behind a cache: nginx configured with what `ostmere-publish
# serve-config nginx` prints, and Varnish in front of it as a CDN would be.
# Objects and packages that one client fetched are served to the next from the
# cache (nginx never sees them again), and so are packed manifests; the
# release is revalidated with nginx on every run, so a new publish is seen at
# once.
#
# Varnish's built-in rules do not store a no-cache answer at all (each request
# goes to the origin whole); the VCL below stores it and asks the origin with a
# conditional request before each use, as HTTP defines no-cache and as CDNs
# do, so the run also shows that nginx answers those with 304.
source "$(dirname "$0")/lib.sh"

command -v varnishd >/dev/null || e2e_skip "varnishd is not installed (./dev/setup installs varnish)"

v1=$E2E_TMP/build-1
v2=$E2E_TMP/build-2
make_build "$v1" 1
data=Tessil.app/Contents/Resources/Data

step "keygen and publish 1.0 with a package and a signature"
"$PUBLISH" keygen "$E2E_TMP/maker.key" "$E2E_TMP/maker.pub" >"$E2E_TMP/keygen.log" 2>&1 ||
  { cat "$E2E_TMP/keygen.log" >&2; fail "ostmere-publish keygen failed"; }
export OSTMERE_TRUSTED_KEYS=$(sed -n 2p "$E2E_TMP/maker.pub")
publish "$v1" 1.0 --package --sign-key "$E2E_TMP/maker.key" --serial 1

step "the printed server block is a configuration nginx accepts"
"$PUBLISH" serve-config nginx --root "$SERVER" >"$E2E_TMP/server.conf" || fail "serve-config failed"
mkdir -p "$E2E_TMP/nginx-check"
cat >"$E2E_TMP/nginx-check/nginx.conf" <<CONF
error_log $E2E_TMP/nginx-check/error.log;
events {}
http {
  client_body_temp_path $E2E_TMP/nginx-check/body;
  proxy_temp_path $E2E_TMP/nginx-check/proxy;
  fastcgi_temp_path $E2E_TMP/nginx-check/fastcgi;
  uwsgi_temp_path $E2E_TMP/nginx-check/uwsgi;
  scgi_temp_path $E2E_TMP/nginx-check/scgi;
  include $E2E_TMP/server.conf;
}
CONF
nginx -t -q -p "$E2E_TMP/nginx-check" -c "$E2E_TMP/nginx-check/nginx.conf" -g "pid $E2E_TMP/nginx-check/nginx.pid;" ||
  fail "nginx -t refused the printed server block"

step "nginx serves the layout with the printed locations"
"$PUBLISH" serve-config nginx --locations-only >"$E2E_TMP/locations.conf" || fail "serve-config failed"
nginx_serve "$SERVER" "$NGINX_DIR" --access-log --server-lines "$(cat "$E2E_TMP/locations.conf")" ||
  fail "nginx did not start"
E2E_NGINX_PIDS+=("$nginx_pid")
e2e_watchdog
origin=$nginx_url

# header_of URL NAME [curl options]: the value of the answer's header NAME.
header_of() {
  local url=$1 name=$2; shift 2
  curl -s -o /dev/null -D - "$@" "$url" | tr -d '\r' | sed -n "s/^$name: //Ip"
}
object=$(sha256_of "$v1/$data/levels/level1.dat")
package=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bootstrap"]["path"])' "$SERVER/$MANIFEST_REL")
mkdir -p "$SERVER/chunks"
printf 'one chunk' >"$SERVER/chunks/$(printf 'one chunk' | sha256sum | cut -d' ' -f1)"
mkdir -p "$SERVER/chunk-lists"
printf 'one list' >"$SERVER/chunk-lists/$(printf 'one list' | sha256sum | cut -d' ' -f1)"
packed=manifests/$(sha256_of "$SERVER/$MANIFEST_REL")
immutable="public, max-age=31536000, immutable"
for path in "objects/$object" "$package" "chunks/$(printf 'one chunk' | sha256sum | cut -d' ' -f1)" \
  "chunk-lists/$(printf 'one list' | sha256sum | cut -d' ' -f1)" "$packed"; do
  assert_eq "$(header_of "$origin/$path" Cache-Control)" "$immutable" "Cache-Control of $path"
done
for path in "$MANIFEST_REL" "$MANIFEST_REL.minisig" "${MANIFEST_REL%/*}/release.json"; do
  assert_eq "$(header_of "$origin/$path" Cache-Control)" "no-cache" "Cache-Control of $path"
  etag=$(header_of "$origin/$path" ETag)
  [ -n "$etag" ] || fail "no ETag on $path"
  [ -n "$(header_of "$origin/$path" Last-Modified)" ] || fail "no Last-Modified on $path"
  assert_eq "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$origin/$path")" 304 \
    "answer to a conditional request for $path"
done
assert_eq "$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -r 10-19 "$origin/objects/$object")" "206 10" \
  "answer to a range request"
assert_eq "$(header_of "$origin/objects/missing" Cache-Control)" "" "Cache-Control of a 404"

step "Varnish in front of nginx"
VARNISH_DIR=$E2E_TMP/varnish
mkdir -p "$VARNISH_DIR"
cat >"$VARNISH_DIR/cdn.vcl" <<VCL
vcl 4.1;
backend origin { .host = "127.0.0.1"; .port = "${origin##*:}"; }
# no-cache: store, but stale at once. Varnish never finds an object whose ttl
# is 0 again, so the smallest ttl above it stands for "revalidate every use";
# keep holds the stale copy for the conditional request.
sub vcl_backend_response {
    if (beresp.http.Cache-Control ~ "(?i)no-cache") {
        set beresp.ttl = 0.001s;
        set beresp.grace = 0s;
        set beresp.keep = 1h;
        return (deliver);
    }
}
VCL
varnish_pid=
varnish_stop() {
  [ -n "$varnish_pid" ] || return 0
  kill -TERM "$varnish_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$varnish_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$varnish_pid" 2>/dev/null || true
  wait "$varnish_pid" 2>/dev/null || true
  varnish_pid=
}
trap 'status=$?; varnish_stop; (exit $status); e2e_cleanup' EXIT
cdn=
for _ in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # -j none: every process runs as this user, inside this script's own folder.
  varnishd -F -j none -n "$VARNISH_DIR/work" -a "127.0.0.1:$port" -f "$VARNISH_DIR/cdn.vcl" \
    -s malloc,64m -p vsl_space=1M >"$VARNISH_DIR/varnishd.log" 2>&1 </dev/null &
  varnish_pid=$!
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then cdn=http://127.0.0.1:$port; break 2; fi
    kill -0 "$varnish_pid" 2>/dev/null || break
    sleep 0.1
  done
  varnish_stop
done
[ -n "$cdn" ] || { cat "$VARNISH_DIR/varnishd.log" >&2; fail "varnishd did not start"; }
UPDATE_URL=$cdn

# manifest_requests LINES: the requests below v1/ (the release; the manifest
# and its signature on a server without one), as "<path> <status>", by path.
manifest_requests() {
  grep -o '"GET /v1/[^ ]* HTTP/1.1" range="[^"]*" [0-9]*' <<<"$1" | sed 's|"GET /\([^ ]*\) .* \([0-9]*\)$|\1 \2|' |
    LC_ALL=C sort || true
}
# store_requests LINES: the requests for objects, chunks and packages.
store_requests() { grep -E '"GET /(objects|chunks|chunk-lists|packages|manifests)/' <<<"$1" || true; }

step "client A installs 1.0 through the cache"
client_a=$E2E_TMP/client-a
client_b=$E2E_TMP/client-b
CLIENT=$client_a
mark=$(log_mark)
launcher update
expect_installed "$v1" 1.0
requests=$(requests_since "$mark")
grep -q "\"GET /$package " <<<"$requests" || fail "the package did not come from nginx: $requests"
assert_eq "$(manifest_requests "$requests")" "$RELEASE_REL 200" "release requests of the first run"
grep -q "\"GET /manifests/$(sha256_of "$SERVER/$MANIFEST_REL") " <<<"$requests" ||
  fail "the packed manifest did not come from nginx: $requests"

step "client B installs 1.0: the package is a cache hit, the manifest is revalidated"
CLIENT=$client_b
mark=$(log_mark)
launcher update
expect_installed "$v1" 1.0
requests=$(requests_since "$mark")
assert_eq "$(store_requests "$requests")" "" "store requests that reached nginx"
assert_eq "$(manifest_requests "$requests")" "$RELEASE_REL 304" "release requests of the second client"

step "a new publish is seen at once; client A fetches the changed objects"
cp -a "$v1" "$v2"
printf 'quality=ultra\nversion=2\n' >"$v2/$data/settings.ini"
head -c 30000 /dev/urandom >"$v2/$data/levels/level2.dat"
publish "$v2" 2.0 --sign-key "$E2E_TMP/maker.key" --serial 2
CLIENT=$client_a
mark=$(log_mark)
launcher update
expect_installed "$v2" 2.0
requests=$(requests_since "$mark")
assert_eq "$(store_requests "$requests" | grep -o '/objects/[0-9a-f]*' | sort)" \
  "$(for path in "$data/settings.ini" "$data/levels/level2.dat"; do echo "/objects/$(sha256_of "$v2/$path")"; done | sort)" \
  "objects that reached nginx for client A"
assert_eq "$(manifest_requests "$requests")" "$RELEASE_REL 200" "release requests right after the publish"

step "client B updates to 2.0: every object is a cache hit"
CLIENT=$client_b
mark=$(log_mark)
launcher update
expect_installed "$v2" 2.0
requests=$(requests_since "$mark")
assert_eq "$(store_requests "$requests")" "" "store requests that reached nginx for client B"
assert_eq "$(manifest_requests "$requests")" "$RELEASE_REL 304" "release requests of client B"

step "an up-to-date run still revalidates the release"
mark=$(log_mark)
launcher update
expect_status 0
expect_stdout 2.0
assert_eq "$(manifest_requests "$(requests_since "$mark")")" "$RELEASE_REL 304" "release requests of an up-to-date run"

varnish_stop
