#!/usr/bin/env bash
# Sets everything up, then runs the node in a scratch working directory. It
# serves JSON-RPC on 127.0.0.1 at $VL_RPC_PORT (8081 by default) until stopped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
workdir=${VL_WORKDIR:-$(mktemp -d /tmp/vl-node.XXXXXX)}
cd "$workdir"
echo "working directory: $workdir"
exec "$root/build/src/bin/vl-node/vl-node" start --rpc-port "${VL_RPC_PORT:-8081}"
