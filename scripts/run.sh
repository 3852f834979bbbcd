#!/usr/bin/env bash
# Sets everything up, then runs the node in a scratch working directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
workdir=${VL_WORKDIR:-$(mktemp -d /tmp/vl-node.XXXXXX)}
cd "$workdir"
echo "working directory: $workdir"
exec "$root/build/src/bin/vl-node/vl-node" status
