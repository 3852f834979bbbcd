#!/usr/bin/env bash
# vl-api's public answers beside their yardsticks, at 64 connections over
# HTTP/1.1 keep-alive (wrk) against the release build, alternated in one run
# for three rounds:
#   GET /docs (fixed, no node call, no database) beside nginx returning the
#     same bytes (bench/nginx.sh);
#   GET /status (one node_status call through the node client) beside the
#     node's own node_status rate, called directly on the same node;
#   nginx as a keep-alive proxy making the same call for every request (not
#     ours: the yardstick of what one proxy hop costs on this machine) beside
#     that same node_status rate.
# Prints each pair's requests per second, p99 and ratio, then the medians.
#
#   bash bench/api_bench.sh                       # 10 s per run, 3 rounds
#   VL_BENCH_SECONDS=30 VL_BENCH_ROUNDS=5 bash bench/api_bench.sh
#   VL_BENCH_API_CPUS=0-3 bash bench/api_bench.sh  # vl-api on four cores (four event loops)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
seconds=${VL_BENCH_SECONDS:-10}
rounds=${VL_BENCH_ROUNDS:-3}
conns=64

require_tools wrk curl
ensure_nginx
build_release vl-node vl-api
workdir=$(mktemp -d /tmp/vl-api-bench.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
start_api "$workdir/api" "$node_port"
api=http://127.0.0.1:$api_port
node=http://127.0.0.1:$node_port/
status_call='{"jsonrpc":"2.0","id":1,"method":"node_status"}'

# A benchmark of error answers would measure nothing: check each first.
curl -sS -i "$api/docs" >"$workdir/docs.answer"
head -n 1 "$workdir/docs.answer" | grep -q ' 200' || { echo "GET /docs answered:" >&2; cat "$workdir/docs.answer" >&2; exit 1; }
status=$(curl -sS "$api/status")
[[ $status == *'"status":"online"'* ]] || { echo "GET /status did not reach the node: $status" >&2; exit 1; }
node_status=$(curl -sS -H 'Content-Type: application/json' -d "$status_call" "$node")
[[ $node_status == *'"result":'* ]] || { echo "node_status answered: $node_status" >&2; exit 1; }
start_nginx_like "$workdir/docs.answer"
docs_reference=http://127.0.0.1:$nginx_port/docs

# The node serves 100 connections at most and vl-api keeps up to 64 open to
# it once /status has run: the node's own rate is measured with vl-api
# started afresh, holding none.
restart_api() {
  kill "$api_pid" && wait "$api_pid" 2>/dev/null || true
  start_api "$workdir/api" "$node_port"
  api=http://127.0.0.1:$api_port
}
wrk64() { run_wrk -t 4 -c "$conns" -d "${seconds}s" "$@"; }
docs_ours() { wrk64 "$api/docs"; }
docs_reference() { wrk64 "$docs_reference"; }
# /status answers 200 even when the node cannot be reached: its log tells.
status_ours() {
  wrk64 "$api/status"
  if grep -q "RPC call failed" "$workdir/api/api.log"; then
    echo "the service failed to reach the node:" >&2
    grep "RPC call failed" "$workdir/api/api.log" | head -3 >&2
    exit 1
  fi
}
status_reference() {
  restart_api
  VL_RPC_BODY=$status_call wrk64 -s "$bench_root/bench/rpc/post.lua" "$node"
}
# What one keep-alive proxy hop costs here, whoever makes it: nginx posting the
# same call to the node for every request, beside the node's own rate. Each
# side starts with no proxy holding connections to the node, whose cap is 100.
proxy_ours() {
  restart_api
  start_nginx_proxy "$node_port" "$status_call"
  wrk64 "http://127.0.0.1:$nginx_port/status"
  stop_last_nginx
}
proxy_reference() { status_reference; }

# name|reference|function prefix|goal (the least ratio wanted)
measures=(
  "GET /docs|nginx|docs|0.8"
  "GET /status|node node_status|status|0.7"
  "nginx proxy|node node_status|proxy|-"
)

declare -A ours_rates ref_rates ratios
printf '%-12s %-17s %5s %10s %9s %10s %9s %7s %7s\n' measure reference round ours/s p99 ref/s p99 ratio failed
for ((round = 1; round <= rounds; round++)); do
  for entry in "${measures[@]}"; do
    IFS='|' read -r name reference run goal <<<"$entry"
    # Who goes first alternates, so neither always meets a warmer machine.
    for side in $( ((round % 2)) && echo "ours reference" || echo "reference ours"); do
      "${run}_$side"
      if [[ $side == ours ]]; then
        our_rate=$wrk_rps our_p99=$wrk_p99 our_failed=$wrk_failed
      else
        ref_rate=$wrk_rps ref_p99=$wrk_p99 ref_failed=$wrk_failed
      fi
    done
    ratio=$(awk -v a="$our_rate" -v b="$ref_rate" 'BEGIN {printf "%.2f", a / b}')
    ours_rates[$name]+=" $our_rate" ref_rates[$name]+=" $ref_rate" ratios[$name]+=" $ratio"
    printf '%-12s %-17s %5s %10s %9s %10s %9s %7s %7s\n' "$name" "$reference" "$round" "$our_rate" "$our_p99" \
      "$ref_rate" "$ref_p99" "$ratio" "$((our_failed + ref_failed))"
  done
done

echo
printf '%-12s %-17s %12s %12s %8s %6s\n' median reference ours/s ref/s ratio goal
for entry in "${measures[@]}"; do
  IFS='|' read -r name reference run goal <<<"$entry"
  # shellcheck disable=SC2086  # the lists are space-separated numbers
  printf '%-12s %-17s %12.0f %12.0f %8.2f %6s\n' "$name" "$reference" "$(median ${ours_rates[$name]})" \
    "$(median ${ref_rates[$name]})" "$(median ${ratios[$name]})" "$goal"
done
