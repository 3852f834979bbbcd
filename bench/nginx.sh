# Sourced by the benchmarks that measure a server beside nginx returning the
# same answer: the yardstick of what one machine's loopback and cores allow.
# Needs start_on_free_port.sh and, where vl-node runs too, confined.sh first.
#
# start_nginx_like ANSWER [h2c]: starts nginx in a directory of its own, on a
# free loopback port, answering every request (any method, any path) with the
# answer in the file ANSWER, as `curl -si` printed it: the same status, body
# and headers, plus the Server, Date and Connection lines nginx always writes.
# With h2c the port speaks HTTP/2 with prior knowledge instead of HTTP/1.1.
# Sets nginx_port and nginx_pid; each nginx started is stopped by stop_nginx.
#
# start_nginx_proxy UPSTREAM_PORT BODY: nginx as a keep-alive proxy that posts
# BODY to the server on UPSTREAM_PORT for every request. stop_last_nginx stops
# the nginx started last.
#
# nginx runs one worker per core this shell may use (as the servers measured
# beside it do), logs no requests and keeps connections open for as long as
# the load runs: by default it closes one after 1000 requests, which would
# measure reconnects instead of answers.

# Debian installs it in /usr/sbin, which a user's PATH may lack.
ensure_nginx() {
  command -v nginx >/dev/null && return 0
  [[ -x /usr/sbin/nginx ]] && { PATH=$PATH:/usr/sbin; return 0; }
  echo "nginx is not installed: run scripts/setup.sh (it installs nginx-light)" >&2
  exit 1
}

nginx_pids=()
nginx_dirs=()

# The text of a single-quoted nginx string that holds `text` as it is: the
# quote and backslash escaped, every "$" through a variable holding one, so
# that nothing in the body is read as a variable.
_nginx_quote() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\'/\\\'}
  text=${text//\$/\$\{dollar\}}
  printf "'%s'" "$text"
}

# Writes nginx.conf into the directory $1: what every nginx started here
# shares, around the http block's own part read from standard input.
_nginx_write_config() {
  local dir=$1
  {
    cat <<EOF
worker_processes $(nproc);
pid $dir/nginx.pid;
error_log stderr notice;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  geo \$dollar { default "\$"; }
EOF
    cat
    echo "}"
  } >"$dir/nginx.conf"
}

# Writes nginx.conf for the answer into the directory $1, listening on {port}.
_nginx_config() {
  local dir=$1 answer=$2 listen_flags=$3 status content_type= name value line body
  local add_headers=
  # The head, up to the blank line; the body is everything after it.
  status=$(head -n 1 "$answer" | awk '{print $2}')
  while IFS= read -r line; do
    line=${line%$'\r'}
    [[ -z $line ]] && break
    name=${line%%:*}
    value=${line#*:}
    value=${value# }
    case ${name,,} in
      content-type) content_type=$value ;;
      content-length | connection | date | server | transfer-encoding) ;;
      *) add_headers+="      add_header $name $(_nginx_quote "$value") always;"$'\n' ;;
    esac
  done < <(tail -n +2 "$answer")
  body=$(awk 'found {print; next} /^\r?$/ {found = 1}' "$answer"; printf x)
  body=${body%x}
  # awk ends the last line with a newline the answer may not have had.
  if [[ $(tail -c 1 "$answer" | od -An -c | tr -d ' ') != '\n' ]]; then body=${body%$'\n'}; fi
  _nginx_write_config "$dir" <<EOF
  server {
    listen 127.0.0.1:{port}$listen_flags;
    location / {
      default_type $(_nginx_quote "${content_type:-application/octet-stream}");
$add_headers      return $status $(_nginx_quote "$body");
    }
  }
EOF
}

# Writes nginx.conf into the directory $1 for a proxy that answers every
# request by posting the JSON body $3 to 127.0.0.1:$2 over keep-alive
# connections, as vl-api does for a parameterless node call.
_nginx_proxy_config() {
  local dir=$1 upstream_port=$2 body=$3
  _nginx_write_config "$dir" <<EOF
  upstream node {
    server 127.0.0.1:$upstream_port;
    keepalive 32;
    keepalive_requests 1000000000;
  }
  server {
    listen 127.0.0.1:{port};
    location / {
      proxy_pass http://node/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_method POST;
      proxy_set_header Content-Type application/json;
      proxy_set_body $(_nginx_quote "$body");
    }
  }
EOF
}

_launch_nginx() {
  sed "s/{port}/$1/" "$_nginx_dir/nginx.conf.in" >"$_nginx_dir/nginx.conf"
  exec nginx -p "$_nginx_dir" -c "$_nginx_dir/nginx.conf" -e stderr -g 'daemon off;'
}

start_nginx_like() {
  local answer=$1 mode=${2:-}
  _start_nginx _nginx_config "$answer" "$([[ $mode == h2c ]] && echo ' http2')"
}

# The yardstick of what one keep-alive proxy hop costs on this machine.
start_nginx_proxy() { _start_nginx _nginx_proxy_config "$1" "$2"; }

stop_last_nginx() {
  kill "${nginx_pids[-1]}" 2>/dev/null || true
  wait "${nginx_pids[-1]}" 2>/dev/null || true
  rm -rf "${nginx_dirs[-1]}"
  unset 'nginx_pids[-1]' 'nginx_dirs[-1]'
}

_start_nginx() {
  local write_config=$1
  shift
  ensure_nginx
  _nginx_dir=$(mktemp -d /tmp/vl-bench-nginx.XXXXXX)
  # Its workers drop root for nobody and must still reach their directory.
  chmod 755 "$_nginx_dir"
  nginx_dirs+=("$_nginx_dir")
  "$write_config" "$_nginx_dir" "$@"
  mv "$_nginx_dir/nginx.conf" "$_nginx_dir/nginx.conf.in"
  sed "s/{port}/1/" "$_nginx_dir/nginx.conf.in" >"$_nginx_dir/nginx.conf"
  nginx -t -p "$_nginx_dir" -c "$_nginx_dir/nginx.conf" -e stderr >"$_nginx_dir/test.log" 2>&1 ||
    { echo "nginx refused its configuration:" >&2; cat "$_nginx_dir/test.log" >&2; return 1; }
  start_on_free_port "$_nginx_dir/nginx.log" "start worker processes" _launch_nginx || true
  nginx_port=$started_port nginx_pid=$started_pid
  [[ -n $nginx_port ]] || { echo "nginx did not come up:" >&2; cat "$_nginx_dir/nginx.log" >&2; return 1; }
  nginx_pids+=("$nginx_pid")
}

stop_nginx() {
  local pid dir
  for pid in "${nginx_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for dir in "${nginx_dirs[@]}"; do rm -rf "$dir"; done
  nginx_pids=() nginx_dirs=()
}
