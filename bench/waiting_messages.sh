#!/usr/bin/env bash
# WebSocket messages waiting for answer room (bench/waiting_messages.py): a
# node with VL_HTTP_MEMORY_BUDGET=44MiB holds four ~9.8 MB answers that HTTP/2
# clients keep by flow control, then 96 WebSocket clients each send a
# 10,000,001-byte vl_getBlock message. Prints the node's VmHWM (goal: the
# budget + the idle node + 64 MiB, about 140 MiB) and, once the 96 close (half
# FIN, half RST), how long until the node holds none of their sockets and a new
# connection is answered 200 (goal: within 10 s), and its RSS after.
#
#   bash bench/waiting_messages.sh
#   VL_BENCH_BUDGET=64MiB bash bench/waiting_messages.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
export VL_HTTP_MEMORY_BUDGET=${VL_BENCH_BUDGET:-44MiB}

require_tools python3
build_release vl-node
workdir=$(mktemp -d /tmp/vl-waiting-messages.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
PYTHONDONTWRITEBYTECODE=1 python3 "$bench_root/bench/waiting_messages.py" "$node_port" "$node_pid" \
  "$VL_HTTP_MEMORY_BUDGET"
