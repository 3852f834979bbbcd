#!/usr/bin/env bash
# Resident memory of an idle `vl-node start` and of vl-api in front of it,
# release builds, each with a fresh data directory: read once both are up
# and again after VL_IDLE_SECONDS (5) of doing nothing, beside the goals of
# 40 MB for the node and 25 MB for vl-api. The peak (VmHWM) shows whether
# start-up itself went higher.
#
#   bash bench/idle_memory.sh
#   VL_IDLE_SECONDS=30 bash bench/idle_memory.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
idle=${VL_IDLE_SECONDS:-5}

require_tools curl
build_release vl-node vl-api
workdir=$(mktemp -d /tmp/vl-idle-memory.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
start_api "$workdir/api" "$node_port"

# In MB (2^20 bytes) from /proc's kB figures.
memory() { awk -v k="$2" '$1 == k":" {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
declare -A at_start
for pid in "$node_pid" "$api_pid"; do at_start[$pid]=$(memory "$pid" VmRSS); done
sleep "$idle"

printf '%-8s %14s %14s %12s %8s %6s\n' program "RSS at start" "RSS after ${idle}s" "peak (HWM)" goal met
for entry in "vl-node|$node_pid|40" "vl-api|$api_pid|25"; do
  IFS='|' read -r name pid goal <<<"$entry"
  rss=$(memory "$pid" VmRSS)
  met=$(awk -v r="$rss" -v g="$goal" 'BEGIN {print (r < g) ? "yes" : "no"}')
  printf '%-8s %11s MB %11s MB %9s MB %5s MB %6s\n' "$name" "${at_start[$pid]}" "$rss" "$(memory "$pid" VmHWM)" \
    "$goal" "$met"
done
