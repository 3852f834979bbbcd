#!/usr/bin/env bash
# HTTP/2 streams that never end, against vl-api in front of a node (bench/
# unended_streams.py): attackers without a key leave 25 streams of GET /docs
# announcing a 20 MB body, and 26 connections of 100 POST /status streams with
# a 16,000-byte query, open without a body or an end, while honest calls go
# on: GET /docs over HTTP/1.1 and HTTP/2 and a keyed GET /blocks/latest.
# Prints the honest calls' median and worst times (goal: each under 2 s) and,
# for the attacking streams, the worst time from their HEADERS to their end
# (goal: within 32 s) and how many were still open after 60 s (goal: none).
#
#   bash bench/unended_streams.sh
#   VL_BENCH_SECONDS=20 bash bench/unended_streams.sh   # honest calls for at least that long
#   VL_BENCH_API_BUDGET_MIB=44 bash bench/unended_streams.sh   # vl-api's memory_budget_mib (its default, 256)
# At 44 MiB the 2,600 streams' headers (16 KB each) alone fill the budget until
# their deadline ends them, and the honest calls wait for room that long.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
seconds=${VL_BENCH_SECONDS:-10}
budget=${VL_BENCH_API_BUDGET_MIB:-256}

require_tools python3 curl
build_release vl-node vl-api
workdir=$(mktemp -d /tmp/vl-unended-streams.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
api_budget_config "$workdir/api" "$budget"
start_api "$workdir/api" "$node_port"
key=$(curl -sS -H "x-master-key: $api_master" -H 'Content-Type: application/json' \
  -d '{"name":"bench","tier":"enterprise"}' "http://127.0.0.1:$api_port/admin/keys" |
  sed -E 's/.*"key":"([^"]+)".*/\1/')
[[ $key == vl_live_* ]] || { echo "no key was issued: $key" >&2; exit 1; }
latest=$(curl -s -o /dev/null -w '%{http_code}' -H "x-api-key: $key" "http://127.0.0.1:$api_port/blocks/latest")
[[ $latest == 200 ]] || { echo "GET /blocks/latest answered $latest before the attack" >&2; exit 1; }

echo "vl-api memory_budget_mib = $budget"
PYTHONDONTWRITEBYTECODE=1 python3 "$bench_root/bench/unended_streams.py" "$api_port" "$key" "$seconds"
