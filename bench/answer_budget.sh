#!/usr/bin/env bash
# The node's peak memory (VmHWM) against clients that ask for large answers
# and never read them (bench/answer_budget.py): 90 HTTP/1.1 connections with
# the default budget and with VL_HTTP_MEMORY_BUDGET=64MiB, and 95 WebSocket
# connections with the default, each against a fresh node, beside the goal of
# budget + idle + 64 MiB, and the slowest small call made meanwhile (goal:
# under 1 s).
#
#   bash bench/answer_budget.sh
#   VL_BENCH_SECONDS=25 bash bench/answer_budget.sh   # how long the clients hold
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
seconds=${VL_BENCH_SECONDS:-15}

require_tools python3 curl
build_release vl-node
workdir=$(mktemp -d /tmp/vl-answer-budget.XXXXXX)
bench_on_exit='rm -rf "$workdir"'

# name, mode, connections, VL_HTTP_MEMORY_BUDGET (empty: the default), goal in MiB.
cases=(
  "HTTP/1.1 x90, default budget|http|90||400"
  "HTTP/1.1 x90, 64MiB|http|90|64MiB|160"
  "WebSocket x95, default budget|ws|95||400"
)
printf '%-32s %12s %10s %16s %8s\n' case "VmHWM (MiB)" goal "slowest small" failed
for entry in "${cases[@]}"; do
  IFS='|' read -r name mode conns budget goal <<<"$entry"
  if [[ -n $budget ]]; then export VL_HTTP_MEMORY_BUDGET=$budget; else unset VL_HTTP_MEMORY_BUDGET; fi
  start_node "$workdir/node-$mode-$conns-${budget:-default}"
  out=$(python3 "$bench_root/bench/answer_budget.py" "$node_port" "$node_pid" "$mode" "$conns" "$seconds")
  hwm=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["vmhwm_mib"])' "$out")
  slow=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["slowest_small_call_ms"])' "$out")
  failed=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["small_call_failures"])' "$out")
  printf '%-32s %12s %10s %13s ms %8s\n' "$name" "$hwm" "<$goal" "$slow" "$failed"
  kill "$node_pid"
  wait "$node_pid" 2>/dev/null || true
done
