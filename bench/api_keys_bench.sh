#!/usr/bin/env bash
# Authenticated requests per second and p99 latency of vl-api, measured with
# wrk over keep-alive at 1 and 64 connections against the release build, beside
# the bare rate of SQLite commits of the key layer's two writing statements
# (the last_used_at update and the usage upsert) on the same disk in the same
# run, with SQLite's default journal settings as the service uses them. A
# request that committed its statements alone would commit twice, so half the
# commit rate is what such a service could serve; the key layer commits the
# checks that wait together at once, and the "of_ceiling" column shows how far
# past that it gets. The key-layer runs use POST /auth/verify, which calls no
# node.
#
# Half of those bare commits write nothing: an update that sets last_used_at
# to the second it already holds changes no byte, and SQLite then commits
# without touching the disk. The "writing/s" column is the rate of commits
# that each change a row (the usage upsert alone), the disk's own: a group of
# key checks always changes its usage rows, so each group costs one of those.
# As no answer goes out before that commit, each of wrk's connections gets at
# most one answer per such commit. The goals below give 64 times that rate
# over the public rate as the keyed ceiling: the most any such service could
# serve on this disk. A second, lower ceiling adds the statements of a group
# of 64 checks (key_checks_bench, in memory, the fastest of three): SQLite runs
# no statement of the next group while a commit holds its lock, so a group
# costs at least its commit plus its statements, even where the way to the
# clients and back took no time at all.
#
# Then, through a real `vl-node start`: the node's own get_block_count and
# node_status rates, the public GET /status through vl-api (one node_status
# call, no database) and GET /blocks/count through vl-api (key layer and one
# get_block_count call), each at 64 connections in the same run; node_status
# and GET /status in turns, three times, their goal being the median ratio.
#
#   bash bench/api_keys_bench.sh            # 10 s per run
#   VL_BENCH_SECONDS=30 bash bench/api_keys_bench.sh
#   VL_BENCH_STATUS_ROUNDS=5 bash bench/api_keys_bench.sh   # node_status and GET /status five times
#   VL_BENCH_DIR=/dev/shm bash bench/api_keys_bench.sh   # the data elsewhere, such as
#                                           # where commits are fast, to see the goals that need them
#   VL_BENCH_NODE_CPUS=2-3 VL_BENCH_API_CPUS=4-5 VL_BENCH_CLIENT_CPUS=6-7 bash bench/api_keys_bench.sh
#                                           # each program on cores of its own (taskset lists);
#                                           # the client side is wrk and the bare commits
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
seconds=${VL_BENCH_SECONDS:-10}
commits=${VL_BENCH_COMMITS:-2000}
status_rounds=${VL_BENCH_STATUS_ROUNDS:-3}

require_tools wrk sqlite3 curl
# The load generator, on the client's cores when they are given.
wrk_bin=$(type -P wrk)
wrk() { ${VL_BENCH_CLIENT_CPUS:+taskset -c "$VL_BENCH_CLIENT_CPUS"} "$wrk_bin" "$@"; }
build_release vl-api vl-node key_checks_bench
# On the disk of the build, not a memory file system: commits must reach the disk.
workdir=$(mktemp -d "${VL_BENCH_DIR:-$build_dir}/vl-api-bench.XXXXXX")
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
start_api "$workdir" "$node_port"
port=$api_port master=$api_master
base=http://127.0.0.1:$port

new_key() {
  curl -sS -H "x-master-key: $master" -H 'Content-Type: application/json' \
    -d "{\"name\":\"bench\",\"tier\":\"$1\"}" "$base/admin/keys" | sed -E 's/.*"key":"([^"]+)".*/\1/'
}
key=$(new_key enterprise)
[[ $key == vl_live_* ]] || { echo "no key was issued: $key" >&2; exit 1; }
# A benchmark of refusals would measure nothing: check the key passes first.
verify_body='{"identity_id":"bench","challenge":"c","signature":"s"}'
verify_status=$(curl -s -o /dev/null -w '%{http_code}' -H "x-api-key: $key" -H 'Content-Type: application/json' \
  -d "$verify_body" "$base/auth/verify")
count_status=$(curl -s -o /dev/null -w '%{http_code}' -H "x-api-key: $key" "$base/blocks/count")
[[ $verify_status == 200 && $count_status == 200 ]] ||
  { echo "authenticated requests answered $verify_status and $count_status" >&2; exit 1; }

# The bare commit rate: the same two statements, each its own transaction, on
# a copy of the service's tables in the same directory.
sqlite3 "$workdir/bare.db" "$(sqlite3 "$workdir/vl_api.db" .schema | grep -v sqlite_sequence)"
sqlite3 "$workdir/bare.db" "INSERT INTO api_keys (key_hash, key_prefix, name, tier) VALUES ('h', 'p', 'n', 2)"
touch_key="UPDATE api_keys SET last_used_at = datetime('now') WHERE key_hash = 'h';"
count_use="INSERT INTO daily_usage (api_key_id, date, request_count) VALUES (1, date('now'), 1)"
count_use+=" ON CONFLICT(api_key_id, date) DO UPDATE SET request_count = request_count + 1 RETURNING request_count;"
bare_script() {  # the statements each pass runs
  echo ".output /dev/null"
  for ((i = 0; i < commits / 2; i++)); do printf '%s\n' "$@"; done
}
bare_script "$touch_key" "$count_use" >"$workdir/commits.sql"
bare_script "$count_use" >"$workdir/writing_commits.sql"
# The disk is shared: its rate is measured again right before each run.
commit_rate() {  # the script (commits.sql by default) and its number of statements
  local start end
  start=$(date +%s.%N)
  ${VL_BENCH_CLIENT_CPUS:+taskset -c "$VL_BENCH_CLIENT_CPUS"} sqlite3 "$workdir/bare.db" <"$workdir/${1:-commits.sql}"
  end=$(date +%s.%N)
  awk -v n="${2:-$commits}" -v s="$start" -v e="$end" 'BEGIN {printf "%.0f", n / (e - s)}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
writing_commit_rate() { commit_rate writing_commits.sql $((commits / 2)); }

# Processor time (user and system, all threads) per request served, in
# microseconds: vl-api's, or the node's in the runs against the node alone.
# On a machine whose cores are shared this moves far less than the rates do.
cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$api_pid}/stat"; }
cpu_per_request() {  # ticks before, ticks after, requests per second
  awk -v a="$1" -v b="$2" -v r="$3" -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.1f", (r > 0) ? (b - a) / hz * 1e6 / (r * s) : 0}'
}

printf '%6s %10s %10s %10s %12s %10s %10s %12s %8s %9s\n' conns commits/s writing/s ceiling requests/s p50 p99 \
  of_ceiling failed cpu_us/req
for conns in 1 64; do
  threads=$((conns < 4 ? conns : 4))
  rate=$(commit_rate)
  writing_rate=$(writing_commit_rate)
  ceiling=$(awk -v r="$rate" 'BEGIN {printf "%.0f", r / 2}')
  ticks=$(cpu_ticks)
  VL_API_KEY=$key VL_BENCH_BODY=$verify_body VL_PASS_STATUS=200 run_wrk -t "$threads" -c "$conns" \
    -d "${seconds}s" -s "$bench_root/bench/api/keyed_get.lua" "$base/auth/verify"
  rps=$wrk_rps p50=$wrk_p50 p99=$wrk_p99 failed=$wrk_failed
  share=$(awk -v r="$rps" -v c="$ceiling" 'BEGIN {printf "%.2fx", r / c}')
  printf '%6s %10s %10s %10s %12s %10s %10s %12s %8s %9s\n' "$conns" "$rate" "$writing_rate" "$ceiling" "$rps" "$p50" \
    "$p99" "$share" "$failed" "$(cpu_per_request "$ticks" "$(cpu_ticks)" "$rps")"
  verify_rate=$rate verify_rps=$rps
done

# Through the node, at 64 connections: the node alone, then vl-api in front of it.
echo
printf '%-28s %6s %12s %10s %10s %8s %9s\n' run conns requests/s p50 p99 failed cpu_us/req
run64() {  # name, then the wrk arguments after the connection settings
  local name=$1 pid=$api_pid ticks
  shift
  [[ $name == node* ]] && pid=$node_pid
  ticks=$(cpu_ticks "$pid")
  # Past wrk's default 2 s timeout a request counts as a socket error: key-layer
  # requests queue behind the disk's commits for about a second at 64 connections.
  run_wrk -t 4 -c 64 -d "${seconds}s" --timeout 10s "$@"
  printf '%-28s %6s %12s %10s %10s %8s %9s\n' "$name" 64 "$wrk_rps" "$wrk_p50" "$wrk_p99" "$wrk_failed" \
    "$(cpu_per_request "$ticks" "$(cpu_ticks "$pid")" "$wrk_rps")"
}
# The commit rate once more, beside the runs through the node.
node_run_rate=$(commit_rate) node_run_writing_rate=$(writing_commit_rate)
VL_RPC_BODY='{"jsonrpc":"2.0","id":1,"method":"get_block_count"}' \
  run64 "node get_block_count" -s "$bench_root/bench/rpc/post.lua" "http://127.0.0.1:$node_port/"
# node_status and GET /status in turns, several times: this machine's speed
# drifts within a run by more than the margin the goal is judged by, and the
# median ratio of the pairs is less at its mercy than any one pair.
status_rates=() status_ratios=()
for ((round = 0; round < status_rounds; round++)); do
  VL_RPC_BODY='{"jsonrpc":"2.0","id":1,"method":"node_status"}' \
    run64 "node node_status" -s "$bench_root/bench/rpc/post.lua" "http://127.0.0.1:$node_port/"
  node_status_rps=$wrk_rps
  run64 "vl-api GET /status (public)" "$base/status"
  status_rates+=("$wrk_rps") status_ratios+=("$(ratio "$wrk_rps" "$node_status_rps")")
done
status_rps=$(median "${status_rates[@]}")
# Last: at 64 connections its requests queue behind the disk, and the service
# still holds them for a while after wrk has gone.
VL_API_KEY=$key VL_PASS_STATUS=200 run64 "vl-api GET /blocks/count" -s "$bench_root/bench/api/keyed_get.lua" \
  "$base/blocks/count"
count_rps=$wrk_rps count_p99=$wrk_p99

# The statements of a group of 64 checks, in microseconds: the time a group of
# 256 takes beyond one of 64, per check, times 64, so that what a commit costs
# the processor is not counted twice. In memory, so that no flush is counted.
group_statements_us() {
  local memory_dir=/dev/shm
  [[ -d $memory_dir && -w $memory_dir ]] || return 0
  TMPDIR=$memory_dir ${VL_BENCH_CLIENT_CPUS:+taskset -c "$VL_BENCH_CLIENT_CPUS"} "$build_dir/bench/key_checks_bench" \
    --benchmark_filter='BM_KeyCheckGroup/(64|256)$' --benchmark_repetitions=3 --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /^"BM_KeyCheckGroup\/(64|256)"$/ {
      n = ($1 ~ /256/) ? 256 : 64
      if (!(n in best) || $3 + 0 < best[n]) best[n] = $3 + 0
    }
    END { if ((64 in best) && (256 in best)) printf "%.0f", (best[256] - best[64]) / 192 * 64 / 1000 }'
}
statements_us=$(group_statements_us)

# The goals, as ratios within this one run.
echo
printf '%-58s %10s %8s\n' goal measured target
printf '%-58s %10s %8s\n' "keyed GET /blocks/count / public GET /status" "$(ratio "$count_rps" "$status_rps")x" ">=0.3x"
printf '%-58s %10s %8s\n' "keyed GET /blocks/count p99" "$count_p99" "<10ms"
printf '%-58s %10s %8s\n' "  (SQLite commits/s beside it; the goal holds from 1000)" "$node_run_rate" ""
printf '%-58s %10s %8s\n' "  (commits/s that each change a row: the disk's own)" "$node_run_writing_rate" ""
# The keyed ceiling (see the top): below 0.3x, the first goal is out of this disk's reach.
printf '%-58s %10s %8s\n' "  (ceiling: 64 x the disk's commits/s / public GET /status)" \
  "$(ratio "$((64 * node_run_writing_rate))" "$status_rps")x" ""
if [[ -n $statements_us ]]; then
  printf '%-58s %10s %8s\n' "  (with a group's statements, ${statements_us} us: 64 / (commit + them))" \
    "$(awk -v w="$node_run_writing_rate" -v s="$statements_us" -v r="$status_rps" \
      'BEGIN {printf "%.3f", 64 / (1 / w + s / 1e6) / r}')x" ""
fi
printf '%-58s %10s %8s\n' "POST /auth/verify at 64 / half the commit rate" \
  "$(ratio "$verify_rps" "$(awk -v r="$verify_rate" 'BEGIN {print r / 2}')")x" ">=20x"
printf '%-58s %10s %8s\n' "GET /status / the node's own node_status (median of $status_rounds)" \
  "$(median "${status_ratios[@]}")x" ">=0.7x"
if grep -q "RPC call failed" "$workdir/api.log"; then
  echo "the service failed to reach the node:" >&2
  grep "RPC call failed" "$workdir/api.log" | head -3 >&2
  exit 1
fi
if grep -q "database is locked" "$workdir/api.log"; then
  echo "the service logged \"database is locked\"" >&2
  exit 1
fi
