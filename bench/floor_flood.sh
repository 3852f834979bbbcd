#!/usr/bin/env bash
# Connections without a key that each hold a little under vl-api's read floor
# (bench/floor_flood.py): vl-api with a 44 MiB budget, 5,000 connections each
# sending `GET /status` that declares a 1 MB body, 300 kB of it, then pausing;
# the same with 1-byte bodies against a fresh vl-api. Prints both VmHWM
# figures (goal: the first under the second + the budget + 64 MiB) and the
# honest calls made meanwhile: GET /status and a keyed POST /auth/verify whose
# body comes 100 ms after its head (goal: each answered within 1 s).
#
#   bash bench/floor_flood.sh
#   VL_BENCH_CONNECTIONS=1000 VL_BENCH_SECONDS=8 bash bench/floor_flood.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
connections=${VL_BENCH_CONNECTIONS:-5000}
seconds=${VL_BENCH_SECONDS:-10}
budget_mib=44

require_tools python3 curl
build_release vl-node vl-api
# The client and vl-api each need a descriptor per connection (vl-api takes
# connections up to its open-file limit less 64).
ulimit -n "$(ulimit -Hn)"
workdir=$(mktemp -d /tmp/vl-floor-flood.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
echo "vl-api memory_budget_mib = $budget_mib, $connections connections, open-file limit $(ulimit -n)"
printf '%-14s %12s %12s %8s %18s %8s %18s %8s\n' body "sent (MiB)" "VmHWM (MiB)" goal "worst /status" failed \
  "worst /auth/verify" failed
baseline=
for body in 1 300000; do
  api_budget_config "$workdir/api-$body" "$budget_mib"
  start_api "$workdir/api-$body" "$node_port"
  issue_api_key
  out=$(PYTHONDONTWRITEBYTECODE=1 python3 "$bench_root/bench/floor_flood.py" "$api_port" "$api_pid" "$api_key" \
    "$connections" "$body" "$seconds")
  hwm=$(json_field "$out" vmhwm_mib)
  goal=-
  if [[ -z $baseline ]]; then baseline=$hwm; else goal="<$(python3 -c "print(round($baseline + $budget_mib + 64, 1))")"; fi
  printf '%-14s %12s %12s %8s %15s s %8s %15s s %8s\n' "$body bytes" "$(json_field "$out" body_bytes_sent_mib)" "$hwm" "$goal" \
    "$(json_field "$out" status_worst_s)" "$(json_field "$out" status_failed)/$(json_field "$out" status_calls)" "$(json_field "$out" verify_worst_s)" \
    "$(json_field "$out" verify_failed)/$(json_field "$out" verify_calls)"
  kill "$api_pid"
  wait "$api_pid" 2>/dev/null || true
done
echo "goal for the honest calls: each within 1 s, none failed"
