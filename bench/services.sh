# Sourced by the benchmarks that run vl-node and vl-api, after confined.sh:
# the release build, the programs started on free loopback ports, one cleanup
# for whatever was started, and the load generators' figures read back.
#
#   build_release TARGET...     the release build (VL_RELEASE_BUILD_DIR, build-release)
#   start_node DIR              `vl-node start` in DIR: node_port, node_pid
#   wait_node_p2p               the node's peer address, once its log says it
#                               listens: node_p2p (/ip4/127.0.0.1/tcp/PORT)
#   start_api DIR NODE_PORT     vl-api in DIR in front of that node: api_port,
#                               api_pid, api_master (its master key)
#   api_budget_config DIR MIB   a config.toml in DIR giving vl-api that memory
#                               budget (what start_api sets comes from the
#                               environment and overrides the rest)
#   issue_api_key               an enterprise key from the vl-api last started:
#                               api_key
#   bench_track PID             one more process for the cleanup to stop
#   run_wrk ARGS...             wrk --latency: wrk_rps, wrk_p50, wrk_p99, wrk_failed
#   run_h2load ARGS...          h2load: h2_rps, h2_failed
#   median NUMBER...            the middle value (the mean of the middle two)
#   json_field JSON NAME        a field of a load generator's JSON line ("none"
#                               when missing or null)
# The cleanup runs on exit; a script with more to undo adds it to bench_on_exit.
source "$(dirname "${BASH_SOURCE[0]}")/start_on_free_port.sh"
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VL_RELEASE_BUILD_DIR:-$bench_root/build-release}
node_bin=$build_dir/src/bin/vl-node/vl-node
api_bin=$build_dir/vl-api/src/vl-api
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

bench_pids=()
bench_on_exit=:
bench_track() { bench_pids+=("$1"); }
_bench_cleanup() {
  local i
  # The last started first: vl-api before the node it calls.
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    kill "${bench_pids[i]}" 2>/dev/null || true
    wait "${bench_pids[i]}" 2>/dev/null || true
  done
  stop_nginx
  eval "$bench_on_exit"
}
trap _bench_cleanup EXIT

build_release() {
  cmake -S "$bench_root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_TESTS=OFF \
    -DVL_BUILD_BENCH=ON >/dev/null
  cmake --build "$build_dir" --target "$@" -j "${VL_BUILD_JOBS:-3}" >/dev/null
}

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed: run scripts/setup.sh" >&2; exit 1; }
  done
}

# VL_BENCH_NODE_CPUS and VL_BENCH_CLIENT_CPUS (taskset lists) keep the node and
# the load generator on cores of their own; the node then runs one event loop
# per core it is given.
_launch_node() {
  cd "$_node_dir" &&
    exec ${VL_BENCH_NODE_CPUS:+taskset -c "$VL_BENCH_NODE_CPUS"} env NO_COLOR=1 "$node_bin" start --rpc-port "$1"
}
start_node() {
  _node_dir=$1
  mkdir -p "$_node_dir"
  start_on_free_port "$_node_dir/node.log" "listening on 127.0.0.1:{port}" _launch_node || true
  node_port=$started_port node_pid=$started_pid
  [[ -n $node_port ]] || { echo "vl-node start did not come up:" >&2; cat "$_node_dir/node.log" >&2; exit 1; }
  bench_track "$node_pid"
}

wait_node_p2p() {
  node_p2p=
  for _ in $(seq 1 200); do
    node_p2p=$(grep -o 'Velmora P2P listening on: /ip4/127\.0\.0\.1/tcp/[0-9]*' "$_node_dir/node.log" | head -1 |
      sed 's/.*: //') || true
    [[ -n $node_p2p ]] && return
    sleep 0.05
  done
  echo "vl-node did not say where it listens for peers" >&2
  exit 1
}

# The budget has no variable of its own: a whole config.toml, whose host,
# ports and master key the environment set by start_api overrides.
api_budget_config() {
  mkdir -p "$1"
  cat >"$1/config.toml" <<TOML
[server]
host = "127.0.0.1"
port = 8082
memory_budget_mib = $2

[database]
path = "vl_api.db"

[rate_limit]
free_daily = 100
pro_daily = 10000
enterprise_daily = 0

[auth]
master_key = ""

[rpc]
host = "127.0.0.1"
port = 8081
TOML
}

_launch_api() {
  cd "$_api_dir" && exec ${VL_BENCH_API_CPUS:+taskset -c "$VL_BENCH_API_CPUS"} env NO_COLOR=1 VL_HOST=127.0.0.1 VL_PORT="$1" VL_MASTER_KEY="$api_master" \
    VL_RPC_HOST=127.0.0.1 VL_RPC_PORT="$_api_node_port" "$api_bin"
}
start_api() {
  _api_dir=$1 _api_node_port=$2
  mkdir -p "$_api_dir"
  api_master=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  start_on_free_port "$_api_dir/api.log" "Docs at" _launch_api || true
  api_port=$started_port api_pid=$started_pid
  [[ -n $api_port ]] || { echo "vl-api did not come up:" >&2; cat "$_api_dir/api.log" >&2; exit 1; }
  bench_track "$api_pid"
}

issue_api_key() {
  api_key=$(curl -sS -H "x-master-key: $api_master" -H 'Content-Type: application/json' \
    -d '{"name":"bench","tier":"enterprise"}' "http://127.0.0.1:$api_port/admin/keys" |
    sed -E 's/.*"key":"([^"]+)".*/\1/')
  [[ $api_key == vl_live_* ]] || { echo "no key was issued: $api_key" >&2; exit 1; }
}

# Failures: answers the Lua script refused (failed_answers), non-2xx answers
# and any socket error (connect, read, write, timeout).
run_wrk() {
  local out
  out=$(wrk --latency "$@")
  wrk_rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  wrk_p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  wrk_p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  wrk_failed=$(awk '/^failed_answers/ {n += $2} /Non-2xx or 3xx responses:/ {n += $NF}
    /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$out")
  # Failures make a figure suspect: show what they were.
  ((wrk_failed == 0)) || grep -E 'failed_answers|Non-2xx|Socket errors' <<<"$out" | sed 's/^ */  wrk: /' >&2
}

run_h2load() {
  local out
  out=$(h2load "$@")
  h2_rps=$(awk '/^finished in/ {printf "%.0f", $4}' <<<"$out")
  h2_failed=$(awk '/^requests:/ {n += $10 + $12 + $14} /^status codes:/ {n += $5 + $7 + $9}
    END {print n + 0}' <<<"$out")
  [[ -n $h2_rps ]] || { echo "h2load gave no figures:" >&2; echo "$out" >&2; exit 1; }
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

json_field() {
  python3 -c 'import json, sys; v = json.loads(sys.argv[1]).get(sys.argv[2]); print("none" if v is None else v)' "$1" "$2"
}
