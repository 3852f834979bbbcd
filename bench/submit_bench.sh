#!/usr/bin/env bash
# Transactions per second and node CPU per transaction for vl_submitTransaction
# over HTTP/1.1 keep-alive: wrk replays pre-signed submissions, each once and
# no more than the pool holds, against a fresh release-build node. Beside them,
# the single-thread libsodium, OpenSSL and combined verification rates measured
# in the same run (before the replay and after it, the mean of the two: this
# machine's speed drifts within a minute), the node's CPU per transaction in
# libsodium verifications, and the ceilings cores x libsodium rate.
#
# The node and wrk share the machine, so each gets cores of its own: wrk two
# threads on the first two cores, the node the rest (one event loop per core it
# has). Left to the scheduler, the node's loops and wrk's threads take turns on
# the same cores, and a loop put aside holds up all its connections.
#
#   bash bench/submit_bench.sh                    # 40000 transactions, 64 connections
#   VL_BENCH_TXS=20000 VL_BENCH_CONNS=8 bash bench/submit_bench.sh
#   VL_BENCH_BATCH=8 bash bench/submit_bench.sh   # JSON-RPC batches of 8 submissions
#   VL_BENCH_NODE_CPUS=0-7 VL_BENCH_CLIENT_CPUS=0-7 VL_BENCH_THREADS=4 ...  # shared cores
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
txs=${VL_BENCH_TXS:-40000}
conns=${VL_BENCH_CONNS:-64}
threads=${VL_BENCH_THREADS:-2}
batch=${VL_BENCH_BATCH:-1}
cores=$(nproc)
if ((cores >= 4)); then
  : "${VL_BENCH_CLIENT_CPUS:=0-1}" "${VL_BENCH_NODE_CPUS:=2-$((cores - 1))}"
  export VL_BENCH_CLIENT_CPUS VL_BENCH_NODE_CPUS
fi
node_cores=$(taskset -c "${VL_BENCH_NODE_CPUS:-0-$((cores - 1))}" nproc)
pool_cap=$(awk '/kMempoolCapacity =/ {gsub(";", "", $NF); print $NF}' "$bench_root/src/velmora.h")

require_tools wrk curl
(( txs <= pool_cap )) || { echo "VL_BENCH_TXS=$txs is above the pool's cap of $pool_cap" >&2; exit 1; }
(( threads <= conns )) || threads=$conns
build_release vl-node submit_prep

workdir=$(mktemp -d /tmp/vl-submit-bench.XXXXXX)
wrk_pid=
bench_on_exit='[[ -z $wrk_pid ]] || { kill "$wrk_pid" 2>/dev/null; wait "$wrk_pid" 2>/dev/null || true; }; rm -rf "$workdir"'

rates=$("$build_dir/bench/submit_prep" "$txs" "$workdir/bodies" "$batch")
# The mean of the rates measured before and after the replay.
rate() { awk -v k="$1" '$1 == k {sum += $2; n++} END {printf "%.0f", sum / n}' <<<"$rates"; }

start_node "$workdir/node"
port=$node_port
url=http://127.0.0.1:$port/

# The poll below runs every 10 ms for the whole replay, so it forks nothing:
# a curl, grep and cut each time would take a good share of a core from the
# run. It asks node_status over one keep-alive connection of bash's own.
export LC_ALL=C
exec {status_fd}<>"/dev/tcp/127.0.0.1/$port"
status_body='{"jsonrpc":"2.0","id":1,"method":"node_status"}'
status_request=$'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n'
status_request+="Content-Length: ${#status_body}"$'\r\n\r\n'"$status_body"
# Sets pool_size.
read_pool_size() {
  printf '%s' "$status_request" >&"$status_fd"
  local line length=0 body
  while IFS= read -r line <&"$status_fd"; do
    line=${line%$'\r'}
    [[ -n $line ]] || break
    [[ ${line,,} == content-length:* ]] && length=$((${line#*:}))
  done
  read -r -N "$length" body <&"$status_fd"
  [[ $body =~ \"mempool_size\":([0-9]+) ]] || { echo "node_status answered: $body" >&2; exit 1; }
  pool_size=${BASH_REMATCH[1]}
}
mkfifo "$workdir/never"
exec {never_fd}<>"$workdir/never"
pause() { read -r -t "$1" -u "$never_fd" || true; }
now_us() { now=${EPOCHREALTIME/./}; }
# utime + stime of a process, in clock ticks: ticks=.
read_ticks() {
  local f
  read -r -a f <"/proc/$1/stat" 2>/dev/null || { ticks=0; return; }
  ticks=$((f[13] + f[14]))
}
# Busy and total clock ticks of the whole machine: busy=, all=.
read_machine() {
  local _ user nice system idle iowait irq softirq
  read -r _ user nice system idle iowait irq softirq _ </proc/stat
  busy=$((user + nice + system + irq + softirq)) all=$((busy + idle + iowait))
}
# Everything measured at one moment, under the given prefix.
sample() {
  now_us
  read_ticks "$node_pid"
  local node=$ticks
  read_ticks "$wrk_pid"
  read_machine
  printf -v "$1_us" %s "$now"
  printf -v "$1_node" %s "$node"
  printf -v "$1_wrk" %s "$ticks"
  printf -v "$1_busy" %s "$busy"
  printf -v "$1_all" %s "$all"
  printf -v "$1_pooled" %s "$pool_size"
}

# A replay that only collects errors would measure nothing: check one first.
head -n 1 "$workdir/bodies" >"$workdir/first"
answer=$(curl -sS -H 'Content-Type: application/json' --data-binary @"$workdir/first" "$url")
[[ $answer == *'"result":'* ]] || { echo "vl_submitTransaction answered: $answer" >&2; exit 1; }
tail -n +2 "$workdir/bodies" >"$workdir/replay"

# wrk always runs for its full -d, whenever its threads stop, so the replay's
# ends are taken from the pool instead. The window opens at the first poll
# that sees the pool grow, so that wrk's start-up (reading and formatting the
# bodies) is not counted, and closes at the last growth: when the last
# transaction is in, or when the pool has not grown for five seconds.
read_pool_size
pooled_before=$pool_size
# The first line, sent above, held up to one batch.
sent_first=$((batch < txs ? batch : txs))
target=$((pooled_before + txs - sent_first))
VL_BODIES_FILE=$workdir/replay VL_WRK_THREADS=$threads \
  ${VL_BENCH_CLIENT_CPUS:+taskset -c "$VL_BENCH_CLIENT_CPUS"} \
  wrk -t "$threads" -c "$conns" -d 300s -s "$bench_root/bench/rpc/replay.lua" "$url" >"$workdir/wrk.out" 2>&1 &
wrk_pid=$!
first_pooled=
now_us
last_growth_us=$now
pooled=$pooled_before
while ((pooled < target)); do
  pause 0.01
  read_pool_size
  if ((pool_size > pooled)); then
    pooled=$pool_size
    if [[ -z $first_pooled ]]; then sample first; first_pooled=$pooled; fi
    sample last
    last_growth_us=$last_us
  fi
  now_us
  ((now - last_growth_us < 5000000)) || break
done
kill "$wrk_pid" 2>/dev/null || true
wait "$wrk_pid" 2>/dev/null || true
wrk_pid=
[[ -n $first_pooled ]] || { echo "the pool never grew" >&2; exit 1; }
rates+=$'\n'$("$build_dir/bench/submit_prep" 0 /dev/null)

# Transactions in before the window opened are not counted.
accepted=$((last_pooled - first_pooled))
((accepted > 0)) || { echo "the replay ended within one poll: use more transactions" >&2; exit 1; }
seconds=$(awk -v a="$first_us" -v b="$last_us" 'BEGIN {print (b - a) / 1e6}')
hz=$(getconf CLK_TCK)

awk -v a="$accepted" -v pooled="$((last_pooled - pooled_before))" -v txs="$((txs - sent_first))" -v s="$seconds" \
  -v conns="$conns" -v t="$((last_node - first_node))" -v w="$((last_wrk - first_wrk))" \
  -v busy="$((last_busy - first_busy))" -v all="$((last_all - first_all))" -v hz="$hz" -v cores="$cores" \
  -v node_cores="$node_cores" -v batch="$batch" \
  -v sod_each="$(awk '$1 == "verify_libsodium" {printf "%s%s", sep, $2; sep = "/"}' <<<"$rates")" \
  -v sod="$(rate verify_libsodium)" -v ossl="$(rate verify_openssl)" -v comb="$(rate verify_combined)" 'BEGIN {
  printf "replayed %d of %d pre-signed submissions over %d connections, %d per request; measured %d in %.2f s\n",
    pooled, txs, conns, batch, a, s
  printf "%-36s %12.0f\n", "accepted transactions/s", a / s
  printf "%-36s %12.1f\n", "node CPU per transaction (us)", t / hz / a * 1e6
  printf "%-36s %12.1f\n", "wrk CPU per transaction (us)", w / hz / a * 1e6
  printf "%-36s %12.0f\n", "machine busy over the replay (%)", all ? 100 * busy / all : 0
  printf "%-36s %12.0f  (%.1f us each)\n", "libsodium verifications/s, 1 core", sod, 1e6 / sod
  printf "%-36s %12s\n", "  before and after the replay", sod_each
  printf "%-36s %12.2f\n", "node CPU per tx / one verification", t / hz / a * sod
  printf "%-36s %12.0f  (%.1f us each)\n", "OpenSSL verifications/s, 1 core", ossl, 1e6 / ossl
  printf "%-36s %12.0f  (%.1f us each)\n", "combined check/s, 1 core", comb, 1e6 / comb
  if (node_cores != cores) {
    printf "%-36s %12.0f  (ratio %.2f)\n", node_cores " node cores x libsodium", node_cores * sod,
      a / s / (node_cores * sod)
  }
  printf "%-36s %12.0f  (ratio %.2f)\n", cores " cores x libsodium", cores * sod, a / s / (cores * sod)
}'
