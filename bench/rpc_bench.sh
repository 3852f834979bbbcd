#!/usr/bin/env bash
# Requests per second and p50/p99 latency of the node's JSON-RPC server,
# measured with wrk over keep-alive against the release build, for
# get_block_count and vl_getBlock at 1 and at 64 connections.
#
#   bash bench/rpc_bench.sh            # 10 s per run
#   VL_BENCH_SECONDS=30 bash bench/rpc_bench.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/start_on_free_port.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${VL_BENCH_SECONDS:-10}
build_dir=${VL_RELEASE_BUILD_DIR:-$root/build-release}

command -v wrk >/dev/null || { echo "wrk is not installed: run scripts/setup.sh" >&2; exit 1; }
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target vl-node -j "${VL_BUILD_JOBS:-3}" >/dev/null
node_bin=$build_dir/src/bin/vl-node/vl-node

workdir=$(mktemp -d /tmp/vl-rpc-bench.XXXXXX)
node_pid=
cleanup() {
  if [[ -n $node_pid ]]; then kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; fi
  rm -rf "$workdir"
}
trap cleanup EXIT
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

launch_node() { cd "$workdir" && exec env NO_COLOR=1 "$node_bin" start --rpc-port "$1"; }
start_on_free_port "$workdir/node.log" "listening on 127.0.0.1:{port}" launch_node || true
port=$started_port node_pid=$started_pid
[[ -n $port ]] || { echo "vl-node start did not come up:" >&2; cat "$workdir/node.log" >&2; exit 1; }
url=http://127.0.0.1:$port/

declare -A bodies=(
  [get_block_count]='{"jsonrpc":"2.0","id":1,"method":"get_block_count"}'
  [vl_getBlock]='{"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":[0]}'
)
# A benchmark of error answers would measure nothing: check each call first.
for method in get_block_count vl_getBlock; do
  answer=$(curl -sS -H 'Content-Type: application/json' -d "${bodies[$method]}" "$url")
  [[ $answer == *'"result":'* ]] || { echo "$method answered: $answer" >&2; exit 1; }
done

printf '%-16s %6s %12s %10s %10s %8s\n' method conns requests/s p50 p99 errors
for method in get_block_count vl_getBlock; do
  for conns in 1 64; do
    threads=$((conns < 4 ? conns : 4))
    out=$(VL_RPC_BODY=${bodies[$method]} wrk -t "$threads" -c "$conns" -d "${seconds}s" --latency \
      -s "$root/bench/rpc/post.lua" "$url")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {n += 1} END {print n + 0}' <<<"$out")
    printf '%-16s %6s %12s %10s %10s %8s\n' "$method" "$conns" "$rps" "$p50" "$p99" "$errors"
  done
done
