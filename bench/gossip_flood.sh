#!/usr/bin/env bash
# Resident memory of `vl-node start` (release build) while one peer floods it
# with VL_FLOOD_COUNT (200,000) valid gossip messages of 200-300 bytes and
# stays connected: idle before, the peak (VmHWM), and 10 s and 65 s after the
# flood was written (by 65 s its ids have left the duplicate cache). Beside
# them the goals: a peak under 200 MiB, and 10 s after no more than idle +
# the message cache's 64 MiB + 160 bytes per id + 16 MiB.
#
#   bash bench/gossip_flood.sh
#   VL_FLOOD_COUNT=50000 bash bench/gossip_flood.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
count=${VL_FLOOD_COUNT:-200000}

build_release vl-node gossip_flood
workdir=$(mktemp -d /tmp/vl-gossip-flood.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
wait_node_p2p

# In MiB from /proc's kB figures.
memory() { awk -v k="$2" '$1 == k":" {printf "%.1f", $2 / 1024}' "/proc/$node_pid/status"; }
sleep 2
idle=$(memory "$node_pid" VmRSS)

"$build_dir/bench/gossip_flood" "$node_p2p" "$count" 75 >"$workdir/flood.log" 2>&1 &
flood_pid=$!
bench_track "$flood_pid"
until grep -qs 'flood written' "$workdir/flood.log"; do
  kill -0 "$flood_pid" 2>/dev/null || { echo "the flooding peer failed:" >&2; cat "$workdir/flood.log" >&2; exit 1; }
  sleep 0.1
done
at_end=$(memory "$node_pid" VmRSS)
sleep 10
after_10=$(memory "$node_pid" VmRSS)
sleep 55
after_65=$(memory "$node_pid" VmRSS)
peak=$(memory "$node_pid" VmHWM)

cat "$workdir/flood.log"
goal_after=$(awk -v i="$idle" -v n="$count" 'BEGIN {printf "%.1f", i + 64 + n * 160 / 1048576 + 16}')
met() { awk -v v="$1" -v g="$2" 'BEGIN {print (v < g) ? "yes" : "no"}'; }
printf '%-22s %10s %10s %6s\n' "vl-node VmRSS" MiB goal met
printf '%-22s %10s\n' idle "$idle"
printf '%-22s %10s\n' "flood written" "$at_end"
printf '%-22s %10s %10s %6s\n' "peak (VmHWM)" "$peak" 200 "$(met "$peak" 200)"
printf '%-22s %10s %10s %6s\n' "10 s after" "$after_10" "$goal_after" "$(met "$after_10" "$goal_after")"
printf '%-22s %10s\n' "65 s after" "$after_65"
