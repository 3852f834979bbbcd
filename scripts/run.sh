#!/usr/bin/env bash
# Sets everything up, then runs the node and the REST service side by side in a
# scratch working directory, both on the loopback interface: vl-node serves
# JSON-RPC on 127.0.0.1:$VL_RPC_PORT and vl-api listens on 127.0.0.1:$VL_PORT
# and talks to it. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
workdir=${VL_WORKDIR:-$(mktemp -d /tmp/velmora.XXXXXX)}
cd "$workdir"
echo "working directory: $workdir"

export VL_HOST=${VL_HOST:-127.0.0.1}
export VL_PORT=${VL_PORT:-8082}
export VL_RPC_HOST=127.0.0.1
export VL_RPC_PORT=${VL_RPC_PORT:-8081}

"$root/build/src/bin/vl-node/vl-node" start --rpc-port "$VL_RPC_PORT" &
node_pid=$!
"$root/build/vl-api/src/vl-api" &
api_pid=$!
trap 'kill "$node_pid" "$api_pid" 2>/dev/null || true' EXIT INT TERM
# Runs until the service stops; the node stopping alone leaves the service up.
wait "$api_pid"
