#!/usr/bin/env bash
# The launcher speaks TLS 1.2 or 1.3 only, and only to a server whose
# certificate chains to a public root: a self-signed certificate and a server
# that speaks only TLS 1.1 both end the run in the handshake, before the
# manifest is asked for and with nothing fetched or written.
source "$(dirname "$0")/lib.sh"

build=$E2E_TMP/build
make_build "$build" 1
publish "$build" 1.0 --package

# expect_refused_handshake ALERT: the last run failed on its manifest request
# without any request reaching nginx, whose error log shows the handshake
# failing with ALERT; the client folder holds no build.
expect_refused_handshake() {
  expect_status 1
  expect_stdout ""
  expect_last_stderr "No se pudo establecer una conexión segura con el servidor de actualizaciones"
  assert_eq "$(requests_since 0 | wc -l)" 0 "requests that reached nginx"
  grep -q "SSL_do_handshake() failed .*$1" "$NGINX_DIR/error.log" ||
    fail "nginx logged no handshake that failed with '$1'"
  assert_absent "$CLIENT/Tessil.app" "a refused server's build was installed"
  assert_absent "$CLIENT/.ostmere-downloads" "something was downloaded from a refused server"
}

# forget_probe: empties nginx's access log once the probe's request is in it;
# nginx logs a request after its answer, so curl may be gone before the line is.
forget_probe() {
  wait_for "the probe's line in the access log" 10 grep -q "$MANIFEST_REL" "$ACCESS_LOG"
  : >"$ACCESS_LOG"
}

step "a self-signed certificate is refused"
nginx_start --tls "TLSv1.2 TLSv1.3"
# The same server serves the manifest to a client that trusts its certificate.
curl -s -o /dev/null --fail --cacert "$NGINX_DIR/cert.pem" "$UPDATE_URL/$MANIFEST_REL" ||
  fail "the server does not serve the manifest over TLS"
forget_probe
launcher update
expect_refused_handshake "alert unknown ca"
nginx_stop

step "a server that speaks only TLS 1.1 is refused"
: >"$NGINX_DIR/error.log"
nginx_start --tls TLSv1.1
curl -s -o /dev/null --fail --cacert "$NGINX_DIR/cert.pem" --tlsv1.1 --tls-max 1.1 --ciphers 'DEFAULT:@SECLEVEL=0' \
  "$UPDATE_URL/$MANIFEST_REL" || fail "the server does not serve the manifest over TLS 1.1"
forget_probe
launcher update
expect_refused_handshake "unsupported protocol"
