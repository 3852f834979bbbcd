#!/usr/bin/env bash
# Transactions per second and node CPU per transaction for vl_submitTransaction
# over HTTP/1.1 keep-alive: wrk replays pre-signed submissions, each once and
# no more than the pool holds, against a fresh release-build node. Beside them,
# the single-thread libsodium, OpenSSL and combined verification rates measured
# in the same run, and the ceiling cores x libsodium rate.
#
#   bash bench/submit_bench.sh                    # 40000 transactions, 64 connections
#   VL_BENCH_TXS=20000 VL_BENCH_CONNS=8 bash bench/submit_bench.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
txs=${VL_BENCH_TXS:-40000}
conns=${VL_BENCH_CONNS:-64}
threads=${VL_BENCH_THREADS:-4}
pool_cap=$(awk '/kMempoolCapacity =/ {gsub(";", "", $NF); print $NF}' "$bench_root/src/velmora.h")

require_tools wrk curl
(( txs <= pool_cap )) || { echo "VL_BENCH_TXS=$txs is above the pool's cap of $pool_cap" >&2; exit 1; }
(( threads <= conns )) || threads=$conns
build_release vl-node submit_prep

workdir=$(mktemp -d /tmp/vl-submit-bench.XXXXXX)
wrk_pid=
bench_on_exit='[[ -z $wrk_pid ]] || { kill "$wrk_pid" 2>/dev/null; wait "$wrk_pid" 2>/dev/null || true; }; rm -rf "$workdir"'

rates=$("$build_dir/bench/submit_prep" "$txs" "$workdir/bodies")
rate() { awk -v k="$1" '$1 == k {print $2}' <<<"$rates"; }

start_node "$workdir/node"
port=$node_port
url=http://127.0.0.1:$port/

mempool_size() {
  curl -sS -H 'Content-Type: application/json' -d '{"jsonrpc":"2.0","id":1,"method":"node_status"}' "$url" |
    grep -o '"mempool_size":[0-9]*' | cut -d: -f2
}
# utime + stime of the node, in clock ticks.
node_ticks() { awk '{print $14 + $15}' "/proc/$node_pid/stat"; }

# A replay that only collects errors would measure nothing: check one first.
head -n 1 "$workdir/bodies" >"$workdir/first"
answer=$(curl -sS -H 'Content-Type: application/json' --data-binary @"$workdir/first" "$url")
[[ $answer == *'"result":'* ]] || { echo "vl_submitTransaction answered: $answer" >&2; exit 1; }
tail -n +2 "$workdir/bodies" >"$workdir/replay"

# wrk always runs for its full -d, whenever its threads stop, so the replay's
# end is taken from the pool instead: the clock stops when the last
# transaction is in, or when the pool has not grown for five seconds.
pooled_before=$(mempool_size)
target=$((pooled_before + txs - 1))
ticks_before=$(node_ticks)
start_ns=$(date +%s%N)
VL_BODIES_FILE=$workdir/replay VL_WRK_THREADS=$threads \
  wrk -t "$threads" -c "$conns" -d 300s -s "$bench_root/bench/rpc/replay.lua" "$url" >"$workdir/wrk.out" 2>&1 &
wrk_pid=$!
pooled=$pooled_before
last_growth_ns=$start_ns
while (( pooled < target )); do
  sleep 0.02
  now_ns=$(date +%s%N)
  current=$(mempool_size)
  if (( current > pooled )); then pooled=$current; last_growth_ns=$now_ns; fi
  (( now_ns - last_growth_ns < 5000000000 )) || break
done
end_ns=$last_growth_ns
ticks_after=$(node_ticks)
kill "$wrk_pid" 2>/dev/null || true
wait "$wrk_pid" 2>/dev/null || true
wrk_pid=

accepted=$((pooled - pooled_before))
seconds=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN {print (b - a) / 1e9}')
hz=$(getconf CLK_TCK)
cores=$(nproc)

awk -v a="$accepted" -v txs="$((txs - 1))" -v s="$seconds" -v conns="$conns" \
  -v t="$((ticks_after - ticks_before))" -v hz="$hz" -v cores="$cores" \
  -v sod="$(rate verify_libsodium)" -v ossl="$(rate verify_openssl)" -v comb="$(rate verify_combined)" 'BEGIN {
  printf "replayed %d of %d pre-signed submissions over %d connections in %.2f s\n", a, txs, conns, s
  printf "%-36s %12.0f\n", "accepted transactions/s", a / s
  printf "%-36s %12.1f\n", "node CPU per transaction (us)", t / hz / a * 1e6
  printf "%-36s %12.0f  (%.1f us each)\n", "libsodium verifications/s, 1 core", sod, 1e6 / sod
  printf "%-36s %12.0f  (%.1f us each)\n", "OpenSSL verifications/s, 1 core", ossl, 1e6 / ossl
  printf "%-36s %12.0f  (%.1f us each)\n", "combined check/s, 1 core", comb, 1e6 / comb
  printf "%-36s %12.0f  (ratio %.2f)\n", cores " cores x libsodium", cores * sod, a / s / (cores * sod)
}'
