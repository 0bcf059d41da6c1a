# nginx on loopback, sourced by the end-to-end tests (tests/e2e/lib.sh) and
# the benchmarks (bench/*.sh). It listens on 127.0.0.1 only, on a free port,
# runs as the current user, and keeps everything it writes (configuration,
# logs, pid, temporary files, certificate) in one folder of its own.
#
#   nginx_serve ROOT DIR [OPTIONS]
#       Serves the folder ROOT with DIR as nginx's own folder (both made when
#       missing) and returns once it answers. Sets nginx_url
#       ("http://127.0.0.1:PORT", or https; no slash at the end) and nginx_pid,
#       a child of the calling shell: call it in that shell, not in $(...).
#       A port taken between picking it and nginx binding it costs another
#       port, ten tries in all. When nginx does not start it prints nginx's
#       start and error logs, leaves none running and returns 1.
#       It unsets the proxy variables: what runs against it must reach it
#       directly.
#     --access-log        log every request to DIR/access.log, empty once nginx
#                         answers, one line each:
#                         $msec "$request" range="$http_range" $status $body_bytes_sent
#                         (without it there is no access log)
#     --tls PROTOCOLS     HTTPS only, with the nginx ssl_protocols PROTOCOLS
#                         (such as "TLSv1.2 TLSv1.3" or "TLSv1.1"; every cipher
#                         allowed) and the self-signed certificate DIR/cert.pem
#                         for 127.0.0.1, made on first use; the error log then
#                         records every failed handshake
#     --workers N         nginx worker_processes (default 1; auto: one a core)
#     --server-lines TEXT nginx directives added inside the server block
#
#   nginx_stop
#       Stops it: TERM, up to 5 s for it to end, then KILL; returns once the
#       process has ended. Does nothing when none runs, so it can be called
#       twice (from an exit trap after an explicit stop, say).
#
# Needs nginx, curl and python3; openssl for --tls.

# Debian puts nginx in /usr/sbin, outside an ordinary user's PATH.
export PATH=$PATH:/usr/sbin:/sbin
nginx_pid=
nginx_url=

nginx_serve() {
  local root=$1 dir=$2
  shift 2
  local access_log=0 protocols='' workers=1 server_lines=''
  while [ $# -gt 0 ]; do
    case $1 in
      --access-log) access_log=1; shift ;;
      --tls) protocols=$2; shift 2 ;;
      --workers) workers=$2; shift 2 ;;
      --server-lines) server_lines=$2; shift 2 ;;
      *) echo "nginx_serve: unknown option $1" >&2; return 1 ;;
    esac
  done
  local tool
  for tool in nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "nginx_serve: $tool is missing" >&2; return 1; }
  done
  # Called as `nginx_serve ... || fail`, this body runs without errexit: every
  # step that can fail is checked by hand.
  mkdir -p "$dir" "$root" || return 1
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

  local scheme=http listen_options='' tls_lines='' log_level=warn probe_options=()
  if [ -n "$protocols" ]; then
    command -v openssl >/dev/null || { echo "nginx_serve: openssl is missing" >&2; return 1; }
    if [ ! -f "$dir/cert.pem" ]; then
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" \
        >"$dir/openssl.log" 2>&1 ||
        { cat "$dir/openssl.log" >&2; echo "nginx_serve: openssl could not make a certificate" >&2; return 1; }
    fi
    # info is the level at which nginx logs a failed handshake. Security level
    # 0 lets OpenSSL 3 configure (and the probe speak) TLS 1.1.
    scheme=https listen_options=" ssl" log_level=info
    tls_lines="ssl_certificate $dir/cert.pem; ssl_certificate_key $dir/key.pem;
    ssl_protocols $protocols; ssl_ciphers DEFAULT:@SECLEVEL=0;"
    probe_options=(-k --tlsv1.0 --ciphers 'DEFAULT:@SECLEVEL=0')
  fi
  local log_lines="access_log off;"
  if [ "$access_log" = 1 ]; then
    log_lines="log_format requests '\$msec \"\$request\" range=\"\$http_range\" \$status \$body_bytes_sent';
  access_log $dir/access.log requests;"
  fi
  # A master started by root hands the work to an unprivileged user that could
  # not read a private folder: keep the workers as the current user.
  local user_line=
  if [ "$(id -u)" -eq 0 ]; then user_line="user $(id -un);"; fi

  local port
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') ||
      return 1
    cat >"$dir/nginx.conf" <<EOF || return 1
$user_line
worker_processes $workers;
error_log $dir/error.log $log_level;
events { worker_connections 1024; }
http {
  $log_lines
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port$listen_options;
    $tls_lines
    root $root;
    $server_lines
  }
}
EOF
    if [ "$access_log" = 1 ]; then : >"$dir/access.log"; fi
    nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" \
      -g "daemon off; pid $dir/nginx.pid;" 2>>"$dir/start.log" &
    nginx_pid=$!
    for _ in $(seq 1 100); do
      # Any HTTP answer (a 404 included) means it listens.
      if curl -s -o /dev/null --max-time 2 "${probe_options[@]}" "$scheme://127.0.0.1:$port/"; then
        # shellcheck disable=SC2034  # read by the caller
        nginx_url=$scheme://127.0.0.1:$port
        if [ "$access_log" = 1 ]; then
          # Without the probe's request. nginx logs a request after answering
          # it, so its line may come after curl is gone: wait for it first.
          for _ in $(seq 1 100); do [ -s "$dir/access.log" ] && break; sleep 0.02; done
          : >"$dir/access.log"
        fi
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    nginx_stop   # the port was taken meanwhile, or nginx never answered: try another
  done
  cat "$dir/start.log" "$dir/error.log" >&2 2>/dev/null || true
  echo "nginx_serve: nginx did not start" >&2
  return 1
}

nginx_stop() {
  [ -n "$nginx_pid" ] || return 0
  kill -TERM "$nginx_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}
