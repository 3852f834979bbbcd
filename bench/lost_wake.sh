#!/usr/bin/env bash
# Room that a reset frees must start the request waiting for it (bench/
# lost_wake.py): vl-node with a 44 MiB budget holds one HTTP/2 answer of ~9 MB
# read a trickle at a time and three HTTP/1.1 bodies 9 MB into 10 MB; a
# `vl_getBlock [0]` queues for its 10 MiB of room; four seconds later the body
# connections reset. Per protocol of the waiter (HTTP/1.1, HTTP/2,
# WebSocket), each against a fresh node: its status and how long after the
# resets it was answered (goal: 200 within 1 s).
#
#   bash bench/lost_wake.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"

require_tools python3
build_release vl-node
workdir=$(mktemp -d /tmp/vl-lost-wake.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
export VL_HTTP_MEMORY_BUDGET=44MiB
echo "vl-node, VL_HTTP_MEMORY_BUDGET=$VL_HTTP_MEMORY_BUDGET"
printf '%-10s %7s %22s %8s %24s %s\n' waiter status "answered after reset" goal "VmRSS before/after MiB" note
for mode in http h2 ws; do
  start_node "$workdir/node-$mode"
  out=$(PYTHONDONTWRITEBYTECODE=1 python3 "$bench_root/bench/lost_wake.py" "$node_port" "$node_pid" "$mode")
  note=
  [[ $(json_field "$out" answered_before_reset) == True ]] && note="answered before the reset: it never waited"
  [[ $(json_field "$out" error) != none ]] && note=$(json_field "$out" error)
  printf '%-10s %7s %20s s %8s %24s %s\n' "$mode" "$(json_field "$out" status)" "$(json_field "$out" after_reset_s)" "200, <=1" \
    "$(json_field "$out" rss_before_mib)/$(json_field "$out" rss_after_mib)" "$note"
  kill "$node_pid"
  wait "$node_pid" 2>/dev/null || true
done
