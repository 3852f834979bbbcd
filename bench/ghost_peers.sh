#!/usr/bin/env bash
# What hostile handshakes leave behind in `vl-node start` (release build):
# VL_GHOST_COUNT (1,000) peers, VL_GHOST_PARALLEL (8) at a time, each with a
# fresh identity, complete the upgrade and send one transport frame that does
# not authenticate in the same write, so the node ends each connection as it
# starts. Printed: the node's processor time over 15 s before them and over
# 15 s from 2 s after the last one, its resident memory then and 15 s later,
# and its peer count as the network loop's peer table is told it (peers with
# more "Connection established with" than "Connection closed with" lines in
# its debug log, a close before its establishment not counted, as the table
# does not). Beside them the goals: under 0.5% of a core after, and the
# peer count back to what it was.
#
#   bash bench/ghost_peers.sh
#   VL_GHOST_COUNT=200 bash bench/ghost_peers.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
count=${VL_GHOST_COUNT:-1000}
parallel=${VL_GHOST_PARALLEL:-8}
window=15

build_release vl-node ghost_peers
workdir=$(mktemp -d /tmp/vl-ghost-peers.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
# The network loop's connection events are debug lines.
export VL_LOG=${VL_LOG:-info,velmora::network=debug}
start_node "$workdir/node"
wait_node_p2p

ticks_per_s=$(getconf CLK_TCK)
# utime + stime of the node, in clock ticks.
node_ticks() {
  local f
  read -r -a f <"/proc/$node_pid/stat"
  echo $((f[13] + f[14]))
}
# Percent of one core over `window` seconds.
cpu_over_window() {
  local before after
  before=$(node_ticks)
  sleep "$window"
  after=$(node_ticks)
  awk -v d=$((after - before)) -v t="$ticks_per_s" -v w="$window" 'BEGIN {printf "%.2f", 100 * d / t / w}'
}
rss() { awk '$1 == "VmRSS:" {printf "%.1f", $2 / 1024}' "/proc/$node_pid/status"; }
# Counted as the peer table counts open connections: a close it was told of
# before the establishment takes nothing away.
peers() {
  awk '/Connection established with: / {n[$NF]++} /Connection closed with: / {if (n[$NF] > 0) n[$NF]--}
    END {c = 0; for (p in n) if (n[p] > 0) c++; print c}' "$workdir/node/node.log"
}

sleep 2
idle_cpu=$(cpu_over_window)
peers_before=$(peers)

"$build_dir/bench/ghost_peers" "$node_p2p" "$count" "$parallel" >"$workdir/ghosts.log" 2>&1 ||
  { echo "the hostile peers failed:" >&2; cat "$workdir/ghosts.log" >&2; exit 1; }
sleep 2
rss_after=$(rss)
after_cpu=$(cpu_over_window)
rss_later=$(rss)
peers_after=$(peers)
dropped=$(grep -c 'Dropping connection events' "$workdir/node/node.log" || true)

cat "$workdir/ghosts.log"
met() { awk -v v="$1" -v g="$2" 'BEGIN {print (v < g) ? "yes" : "no"}'; }
printf '%-34s %10s %10s %6s\n' "vl-node" value goal met
printf '%-34s %10s\n' "CPU % of a core, 15 s before" "$idle_cpu"
printf '%-34s %10s %10s %6s\n' "CPU % of a core, 15 s after" "$after_cpu" 0.5 "$(met "$after_cpu" 0.5)"
printf '%-34s %10s\n' "VmRSS MiB 2 s after" "$rss_after"
printf '%-34s %10s\n' "VmRSS MiB 17 s after" "$rss_later"
printf '%-34s %10s\n' "peer table's peers before" "$peers_before"
printf '%-34s %10s %10s %6s\n' "peer table's peers after" "$peers_after" "$peers_before" \
  "$( ((peers_after == peers_before)) && echo yes || echo no)"
printf '%-34s %10s\n' "connection events dropped (WARN)" "$dropped"
