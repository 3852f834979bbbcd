#!/usr/bin/env bash
# vl-node with a 44 MiB memory budget against clients that send large batches
# and reset each connection once the node has read it (bench/reset_flood.py):
# 400 batches of ~1.3 MB of vl_getBlock calls (each answer ~10 MB), 6 at a
# time. Prints the node's VmHWM (goal: under its idle size + the budget +
# 64 MiB), how long after the last reset its CPU was back to idle (goal: within
# 2 s: no work goes on for clients that have left) and how long an honest
# 17 KB batch sent then took (goal: within 2 s).
#
#   bash bench/reset_flood.sh
#   VL_BENCH_BATCHES=100 VL_BENCH_PARALLEL=6 bash bench/reset_flood.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
batches=${VL_BENCH_BATCHES:-400}
parallel=${VL_BENCH_PARALLEL:-6}
budget_mib=44

require_tools python3
build_release vl-node
workdir=$(mktemp -d /tmp/vl-reset-flood.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
export VL_HTTP_MEMORY_BUDGET=${budget_mib}MiB
start_node "$workdir/node"
out=$(PYTHONDONTWRITEBYTECODE=1 python3 "$bench_root/bench/reset_flood.py" "$node_port" "$node_pid" "$batches" "$parallel")
idle=$(json_field "$out" idle_rss_mib)
goal=$(python3 -c "print(round($idle + $budget_mib + 64, 1))")
echo "vl-node, VL_HTTP_MEMORY_BUDGET=${budget_mib}MiB: $batches batches of $(json_field "$out" batch_bytes) bytes" \
  "(answers of $(json_field "$out" answer_bytes)), $parallel at a time, each reset once read" \
  "($(json_field "$out" not_read_whole) not read whole within a minute)"
printf '%-44s %12s %14s\n' figure measured goal
printf '%-44s %12s %14s\n' "VmHWM (MiB)" "$(json_field "$out" vmhwm_mib)" "<$goal"
printf '%-44s %12s %14s\n' "CPU back to idle after the last reset (s)" "$(json_field "$out" idle_after_s)" "<=2"
printf '%-44s %12s %14s\n' "honest $(json_field "$out" honest_batch_bytes)-byte batch (s)" "$(json_field "$out" honest_s)" "<=2"
printf '%-44s %12s %14s\n' "its status" "$(json_field "$out" honest_status)" "200"
