#!/usr/bin/env bash
# Peers that take the node's gossip stream late, on another connection, or
# not at all, against `vl-node start` (release build), each scenario on a
# fresh node (bench/gossip_retries.cpp plays the peers):
#   G1 resets   a peer resets every stream the node opens in its first 40 s,
#               then takes them: messages published at 55 s and 75 s reach it
#   G2 goaway   a peer's first connection sent a GoAway: a message published
#               at 20 s reaches its second connection
#   G3 refusal  a peer refuses both protocol ids; its next connection (10 s
#               later) gets a stream and a message published at 20 s
#   G5 budget   20 peers that refuse every stream beside an honest one: the
#               honest peer receives all 1,000 messages of 60 KiB
# Printed: each scenario's figures, whether its goal was met, and the node's
# "does not speak gossipsub" lines and peak memory.
#
#   bash bench/gossip_retries.sh
#   VL_GOSSIP_SCENARIOS="goaway refusal" bash bench/gossip_retries.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
scenarios=${VL_GOSSIP_SCENARIOS:-resets goaway refusal budget}

build_release vl-node gossip_retries
workdir=$(mktemp -d /tmp/vl-gossip-retries.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
export VL_LOG=${VL_LOG:-info,velmora::network=debug}

declare -A goal_of=([resets]=G1 [goaway]=G2 [refusal]=G3 [budget]=G5)
summary=()
for scenario in $scenarios; do
  start_node "$workdir/$scenario"
  wait_node_p2p
  status=0
  "$build_dir/bench/gossip_retries" "$scenario" "$node_p2p" >"$workdir/$scenario.out" 2>&1 || status=$?
  refusals=$(grep -c 'does not speak gossipsub' "$_node_dir/node.log" || true)
  peak=$(awk '$1 == "VmHWM:" {printf "%.1f", $2 / 1024}' "/proc/$node_pid/status")
  kill "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  echo "== ${goal_of[$scenario]:-?} $scenario"
  sed 's/^result: /  /' "$workdir/$scenario.out"
  printf '  node: "does not speak gossipsub" %s times, peak VmHWM %s MiB\n' "$refusals" "$peak"
  summary+=("$(printf '%-4s %-8s %s' "${goal_of[$scenario]:-?}" "$scenario" "$( ((status == 0)) && echo yes || echo no)")")
done
printf '%-4s %-8s %s\n' goal scenario met
printf '%s\n' "${summary[@]}"
