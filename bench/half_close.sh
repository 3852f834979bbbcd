#!/usr/bin/env bash
# Half-closed HTTP/1.1 connections (bench/half_close.py): on eight vl-api
# routes (public /status and /docs, and six keyed ones, the shared node calls
# among them) and on vl-node's POST /, one or two requests sent together with
# shutdown(SHUT_WR). Prints per route whether every request was answered and
# how long after the last answer the server closed (goal: all answered, closed
# within 2 s).
#
#   bash bench/half_close.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"

require_tools python3 curl
build_release vl-node vl-api
workdir=$(mktemp -d /tmp/vl-half-close.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
start_api "$workdir/api" "$node_port"
key=$(curl -sS -H "x-master-key: $api_master" -H 'Content-Type: application/json' \
  -d '{"name":"bench","tier":"enterprise"}' "http://127.0.0.1:$api_port/admin/keys" |
  sed -E 's/.*"key":"([^"]+)".*/\1/')
[[ $key == vl_live_* ]] || { echo "no key was issued: $key" >&2; exit 1; }
PYTHONDONTWRITEBYTECODE=1 python3 "$bench_root/bench/half_close.py" "$api_port" "$node_port" "$key"
