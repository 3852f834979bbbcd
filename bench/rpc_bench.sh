#!/usr/bin/env bash
# The node's JSON-RPC server against the release build, each measure run
# beside nginx returning the same answer (bench/nginx.sh), alternated in one
# run for three rounds: get_block_count over HTTP/1.1 keep-alive at 1 and at 64
# connections and vl_getBlock [0] at 64 (wrk), and get_block_count over h2c on
# 8 connections x 32 streams (h2load). Prints each pair's requests per second,
# p99 and ratio, then each measure's medians and median ratio.
#
#   bash bench/rpc_bench.sh                       # 10 s per run, 3 rounds
#   VL_BENCH_SECONDS=30 VL_BENCH_ROUNDS=5 bash bench/rpc_bench.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
seconds=${VL_BENCH_SECONDS:-10}
rounds=${VL_BENCH_ROUNDS:-3}

require_tools wrk h2load curl
ensure_nginx
build_release vl-node
workdir=$(mktemp -d /tmp/vl-rpc-bench.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
url=http://127.0.0.1:$node_port/

declare -A bodies=(
  [get_block_count]='{"jsonrpc":"2.0","id":1,"method":"get_block_count"}'
  [vl_getBlock]='{"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":[0]}'
)
# nginx answers each call exactly as the node does; a benchmark of error
# answers would measure nothing, so each answer is checked first.
declare -A nginx_h1 nginx_h2
for method in get_block_count vl_getBlock; do
  answer=$workdir/$method.answer
  curl -sS -i -H 'Content-Type: application/json' -d "${bodies[$method]}" "$url" >"$answer"
  grep -q '"result":' "$answer" || { echo "$method answered:" >&2; cat "$answer" >&2; exit 1; }
  printf '%s' "${bodies[$method]}" >"$workdir/$method.body"
  start_nginx_like "$answer"
  nginx_h1[$method]=$nginx_port
done
start_nginx_like "$workdir/get_block_count.answer" h2c
nginx_h2[get_block_count]=$nginx_port

# name, method, transport, connections, goal (the least ratio wanted).
measures=(
  "get_block_count h1 c1|get_block_count|h1|1|0.8"
  "get_block_count h1 c64|get_block_count|h1|64|0.8"
  "vl_getBlock [0] h1 c64|vl_getBlock|h1|64|0.7"
  "get_block_count h2c 8x32|get_block_count|h2c|8|-"
)

# Sets rate, p99 and failed for one run against the port.
measure() {
  local method=$1 transport=$2 conns=$3 port=$4
  if [[ $transport == h2c ]]; then
    run_h2load -c "$conns" -m 32 -t 4 -D "$seconds" -d "$workdir/$method.body" \
      -H 'content-type: application/json' "http://127.0.0.1:$port/"
    rate=$h2_rps p99=- failed=$h2_failed
  else
    VL_RPC_BODY=${bodies[$method]} run_wrk -t "$((conns < 4 ? conns : 4))" -c "$conns" -d "${seconds}s" \
      -s "$bench_root/bench/rpc/post.lua" "http://127.0.0.1:$port/"
    rate=$wrk_rps p99=$wrk_p99 failed=$wrk_failed
  fi
}

declare -A ours_rates nginx_rates ratios
printf '%-26s %5s %10s %9s %10s %9s %7s %7s\n' measure round ours/s p99 nginx/s p99 ratio failed
for ((round = 1; round <= rounds; round++)); do
  for entry in "${measures[@]}"; do
    IFS='|' read -r name method transport conns goal <<<"$entry"
    if [[ $transport == h2c ]]; then reference=${nginx_h2[$method]}; else reference=${nginx_h1[$method]}; fi
    # Who goes first alternates, so neither always meets a warmer machine.
    for side in $( ((round % 2)) && echo "ours nginx" || echo "nginx ours"); do
      if [[ $side == ours ]]; then
        measure "$method" "$transport" "$conns" "$node_port"
        our_rate=$rate our_p99=$p99 our_failed=$failed
      else
        measure "$method" "$transport" "$conns" "$reference"
        ref_rate=$rate ref_p99=$p99 ref_failed=$failed
      fi
    done
    ratio=$(awk -v a="$our_rate" -v b="$ref_rate" 'BEGIN {printf "%.2f", a / b}')
    ours_rates[$name]+=" $our_rate" nginx_rates[$name]+=" $ref_rate" ratios[$name]+=" $ratio"
    printf '%-26s %5s %10s %9s %10s %9s %7s %7s\n' "$name" "$round" "$our_rate" "$our_p99" "$ref_rate" \
      "$ref_p99" "$ratio" "$((our_failed + ref_failed))"
  done
done

echo
printf '%-26s %12s %12s %12s %6s\n' "measure (median)" ours/s nginx/s ratio goal
for entry in "${measures[@]}"; do
  IFS='|' read -r name method transport conns goal <<<"$entry"
  # shellcheck disable=SC2086  # the lists are space-separated numbers
  printf '%-26s %12.0f %12.0f %12.2f %6s\n' "$name" "$(median ${ours_rates[$name]})" \
    "$(median ${nginx_rates[$name]})" "$(median ${ratios[$name]})" "$goal"
done
