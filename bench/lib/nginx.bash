# nginx for the benchmarks, sourced by bench/*.sh: serves a folder on a free
# loopback port as the current user, with everything it writes in one folder.
#
#   serve_folder ROOT DIR [LOG_LINES]  start; sets nginx_pid and nginx_url
#                                      ("http://127.0.0.1:PORT", no slash);
#                                      LOG_LINES replaces "access_log off;"
#   stop_nginx                         stop it; safe to call twice

# Debian puts nginx in /usr/sbin, outside an ordinary user's PATH.
export PATH=$PATH:/usr/sbin:/sbin
nginx_pid=
nginx_url=

serve_folder() {
  local root=$1 dir=$2 logging=${3:-access_log off;} port user_line=
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && user_line="user $(id -un);"
  for _ in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes auto;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  $logging
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
    nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" \
      -g "daemon off; pid $dir/nginx.pid;" 2>>"$dir/start.log" &
    nginx_pid=$!
    for _ in $(seq 1 50); do
      # Any HTTP answer (a 404 included) means it listens.
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
        nginx_url=http://127.0.0.1:$port
        # The launcher and the peers must reach it directly.
        unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_nginx  # the port was taken meanwhile, or nginx never answered: try another
  done
  cat "$dir/start.log" "$dir/error.log" 2>/dev/null
  echo "nginx did not start" >&2
  exit 1
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
