#!/usr/bin/env bash
# Honest calls during a pipelining flood, against the release build: clients
# open many HTTP/1.1 connections and pipeline one small request on each as fast
# as they can, never reading an answer, while curl makes one call after another,
# each on a new connection. Prints each run's worst, median and first honest
# call, how many were made and failed, and how much the flood got onto its
# sockets (taken by the kernel, not necessarily served), then the worst over
# all runs. Two floods: vl-api with 200 connections sending GET /status, and
# vl-node with 90 (its connection limit is 100) sending get_block_count.
#
#   bash bench/pipeline_flood.sh                  # 4 runs of 5 s each
#   VL_FLOOD_SECONDS=10 VL_FLOOD_RUNS=6 bash bench/pipeline_flood.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
seconds=${VL_FLOOD_SECONDS:-5}
runs=${VL_FLOOD_RUNS:-4}

require_tools curl python3
build_release vl-node vl-api
workdir=$(mktemp -d /tmp/vl-flood-bench.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
start_api "$workdir/api" "$node_port"

rpc_body='{"jsonrpc":"2.0","id":1,"method":"get_block_count"}'

# flood PORT CONNECTIONS REQUEST: pipelines REQUEST on each connection for
# $seconds, never reading; prints when all are connected, then ends them.
cat >"$workdir/flood.py" <<'EOF'
import select, socket, sys, time
port, count, request, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode(), float(sys.argv[4])
chunk = request * max(1, 65536 // len(request))
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    conns.append(s)
print("flooding", flush=True)
sent = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    _, writable, _ = select.select([], conns, [], 0.05)
    for s in writable:
        try:
            sent += s.send(chunk)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            conns.remove(s)
for s in conns:
    s.close()
print("sent", sent // (1 << 20), "MiB", flush=True)
EOF

# run_flood NAME PORT CONNECTIONS REQUEST CURL_ARGS...
run_flood() {
  local name=$1 port=$2 count=$3 request=$4
  shift 4
  local worst_all=0 run
  for ((run = 1; run <= runs; run++)); do
    python3 "$workdir/flood.py" "$port" "$count" "$request" "$seconds" >"$workdir/flood.out" &
    local flood=$!
    until grep -q flooding "$workdir/flood.out" 2>/dev/null; do
      kill -0 "$flood" 2>/dev/null || { echo "the flood did not start" >&2; exit 1; }
      sleep 0.01
    done
    : >"$workdir/times"
    while kill -0 "$flood" 2>/dev/null; do
      curl -s -o /dev/null -m 30 -w '%{http_code} %{time_total}\n' "$@" >>"$workdir/times" || true
    done
    wait "$flood" || true
    local failed
    failed=$(awk '$1 != 200 {n++} END {print n + 0}' "$workdir/times")
    read -r worst median calls < <(awk '{print $2}' "$workdir/times" | sort -g |
      awk '{v[NR] = $1} END {printf "%.0f %.1f %d\n", v[NR] * 1000, v[int((NR + 1) / 2)] * 1000, NR}')
    local first sent
    first=$(awk 'NR == 1 {printf "%.0f", $2 * 1000}' "$workdir/times")
    sent=$(awk '/^sent/ {print $2}' "$workdir/flood.out")
    printf '%-34s %4s %12s %12s %10s %6s %7s %9s\n' "$name" "$run" "$worst" "$median" "$first" "$calls" "$failed" \
      "$sent"
    ((worst > worst_all)) && worst_all=$worst
  done
  printf '%-34s %4s %12s\n' "$name" worst "$worst_all"
}

printf '%-34s %4s %12s %12s %10s %6s %7s %9s\n' flood run "worst ms" "median ms" "first ms" calls failed "sent MiB"
run_flood "vl-api GET /status x200" "$api_port" 200 \
  $'GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "http://127.0.0.1:$api_port/status"
run_flood "vl-node get_block_count x90" "$node_port" 90 \
  $'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: '"${#rpc_body}"$'\r\n\r\n'"$rpc_body" \
  -H 'Content-Type: application/json' -d "$rpc_body" "http://127.0.0.1:$node_port/"
