#!/usr/bin/env bash
# What a node's network loop is told once it goes on after being held (release
# build). The loop is held as a busy block intake holds it: held_intake_node is
# `vl-node start` whose intake takes no block until SIGUSR1, and a peer
# (gossip_flood, KIND blocks) publishes 101 blocks, one more than the block
# queue holds. Two runs, each on a fresh node:
#  1. a peer connected once before the hold comes and goes 3 times during it,
#     and 5 fresh peers come and go (held_loop known / fresh); after SIGUSR1,
#     the DEBUG lines of each, and the known peer's reputation as the peer
#     table reckons it from them (one failure, -5, per close). Goals: the known
#     peer's 4 of each line and -20; each fresh peer told (1 of each line).
#  2. VL_HELD_ATTEMPTS (5,000) connect/close attempts of fresh identities,
#     VL_HELD_PARALLEL (64) at a time, during the hold; each gives up after 1 s,
#     since past the node's connection limit they wait in its listen backlog.
#     Printed: the node's RSS before, after them and once the loop went on,
#     its peak (VmHWM), and how many it announced against how many it told
#     once the loop went on. Goals: RSS under 200 MiB; every announced one told.
#
#   bash bench/held_loop.sh
#   VL_HELD_ATTEMPTS=1000 bash bench/held_loop.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
attempts=${VL_HELD_ATTEMPTS:-5000}
parallel=${VL_HELD_PARALLEL:-64}

build_release held_intake_node held_loop gossip_flood
node_bin=$build_dir/bench/held_intake_node
driver=$build_dir/bench/held_loop
workdir=$(mktemp -d /tmp/vl-held-loop.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
# The network loop's connection events are debug lines.
export VL_LOG=${VL_LOG:-info,velmora::network=debug}

# SECONDS COMMAND...: runs COMMAND until it succeeds, for at most SECONDS.
poll() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
# LOG PEER: "E C", its "Connection established with" and "Connection closed
# with" lines.
lines_of() {
  awk -v p="$2" '$NF == p && /Connection established with: / {e++} $NF == p && /Connection closed with: / {c++}
    END {printf "%d %d\n", e, c}' "$1"
}
lines_are() { [[ $(lines_of "$1" "$2") == "$3" ]]; }
blocks_received() { (($(grep -c 'Received block #' "$1" || true) >= $2)); }
rss() { awk -v k="$1" '$1 == k":" {printf "%.1f", $2 / 1024}' "/proc/$node_pid/status"; }
met() { [[ $1 == "$2" ]] && echo yes || echo no; }
below() { awk -v v="$1" -v g="$2" 'BEGIN {print (v < g) ? "yes" : "no"}'; }

# A fresh node in DIR whose loop is then held: node_log.
start_held_node() {
  start_node "$1"
  wait_node_p2p
  node_log=$1/node.log
}
hold_loop() {
  "$build_dir/bench/gossip_flood" "$node_p2p" 101 3600 blocks >"$workdir/publisher.log" 2>&1 &
  bench_track $!
  poll 30 blocks_received "$node_log" 101 || { echo "the loop was not held" >&2; exit 1; }
}
go_on() { kill -USR1 "$node_pid"; }
stop_node() {
  kill "$node_pid"
  wait "$node_pid" 2>/dev/null || true
}

# 1. The lines and the reputation.
start_held_node "$workdir/lines"
"$driver" known "$node_p2p" 7 1 >"$workdir/known-before.log"
known=$(awk '/^peer / {print $2}' "$workdir/known-before.log")
poll 20 lines_are "$node_log" "$known" "1 1" || echo "the known peer's first connection was not told" >&2
hold_loop
"$driver" known "$node_p2p" 7 3 >"$workdir/known-during.log" || true
"$driver" fresh "$node_p2p" 5 1 >"$workdir/fresh.log"
known_during=$(lines_of "$node_log" "$known")
go_on
poll 30 lines_are "$node_log" "$known" "4 4" || true
known_after=$(lines_of "$node_log" "$known")
fresh_told=0
for id in $(awk '/^in / {print $2}' "$workdir/fresh.log"); do
  poll 30 lines_are "$node_log" "$id" "1 1" && fresh_told=$((fresh_told + 1))
done
read -r known_up known_down <<<"$known_after"
reputation=$((-5 * known_down))
stop_node

cat "$workdir/known-during.log" "$workdir/fresh.log"
printf '%-46s %12s %12s %6s\n' "held loop, run 1" value goal met
printf '%-46s %12s\n' "known peer's lines (est closed) while held" "$known_during"
printf '%-46s %12s %12s %6s\n' "known peer's lines (est closed) after" "$known_after" "4 4" "$(met "$known_after" "4 4")"
printf '%-46s %12s %12s %6s\n' "known peer's reputation from its closes" "$reputation" -20 "$(met "$reputation" -20)"
printf '%-46s %12s %12s %6s\n' "fresh peers told (1 of each line)" "$fresh_told" 5 "$(met "$fresh_told" 5)"

# 2. Memory under 5,000 attempts.
start_held_node "$workdir/attempts"
hold_loop
rss_before=$(rss VmRSS)
"$driver" fresh "$node_p2p" "$attempts" "$parallel" >"$workdir/attempts.log"
rss_held=$(rss VmRSS)
announced=$(grep -c '^in ' "$workdir/attempts.log" || true)
awk '/^in / {print $2}' "$workdir/attempts.log" >"$workdir/announced"
# Announced peers with both lines in the log.
told() {
  awk 'NR == FNR {want[$1] = 1; next}
    ($NF in want) && /Connection established with: / {e[$NF]++} ($NF in want) && /Connection closed with: / {c[$NF]++}
    END {n = 0; for (p in want) if (e[p] == 1 && c[p] == 1) n++; print n}' "$workdir/announced" "$node_log"
}
all_told() { (($(told) == announced)); }
go_on
poll 60 all_told || true
told_after=$(told)
rss_after=$(rss VmRSS)
hwm=$(rss VmHWM)

tail -1 "$workdir/attempts.log"
printf '%-46s %12s %12s %6s\n' "held loop, run 2" value goal met
printf '%-46s %12s\n' "VmRSS MiB held, before the attempts" "$rss_before"
printf '%-46s %12s %12s %6s\n' "VmRSS MiB held, after $attempts attempts" "$rss_held" "< 200" "$(below "$rss_held" 200)"
printf '%-46s %12s %12s %6s\n' "VmRSS MiB once the loop went on" "$rss_after" "< 200" "$(below "$rss_after" 200)"
printf '%-46s %12s %12s %6s\n' "VmHWM MiB (peak)" "$hwm" "< 200" "$(below "$hwm" 200)"
printf '%-46s %12s %12s %6s\n' "announced while held, told after" "$told_after" "$announced" \
  "$(met "$told_after" "$announced")"
