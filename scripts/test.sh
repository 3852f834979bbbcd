#!/usr/bin/env bash
# Sets everything up and runs every test: each fuzz target for a minute (all
# five side by side), the plain build's suite (with the js-libp2p
# interoperation peer installed), then the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the unit suites that
# run threads (CTest label `concurrency`) built with ThreadSanitizer
# (build-tsan/; VL_TSAN=0 leaves this last pass out). Each phase prints a line
# "phase <name>: <seconds> s".
# The suites start nodes, which announce themselves by mDNS, so they run in a
# loopback-only network namespace (scripts/netns.sh; needs root); the npm
# packages are installed before, since the namespace has no way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
jobs=$(nproc)
fuzz_seconds=${VL_FUZZ_SECONDS:-60}

# Each phase prints its wall time, so a slow run shows where the time went.
phase() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "phase $name: $((SECONDS - start)) s"
}

# The five fuzz targets run side by side, each for its full time (on fewer
# than five cores they share them: one after another, they took three times
# as long on two); a target that fails shows its output and fails the run.
fuzz_all() {
  local logs
  logs=$(mktemp -d)
  local status=0
  printf '%s\n' json message p2p gossip mdns |
    xargs -P 5 -I{} sh -c 'VL_FUZZ_PREBUILT=1 fuzz/run.sh "$1" "$2" >"$3/$1.log" 2>&1 || { echo "fuzz $1 failed"; exit 1; }' \
      fuzz {} "$fuzz_seconds" "$logs" || status=$?
  for log in "$logs"/*.log; do
    echo "--- fuzz $(basename "$log" .log)"
    if ((status)); then cat "$log"; else grep -E '^(#[0-9]+.*DONE|Done [0-9]+ runs|stat::number_of_executed_units)' "$log" || true; fi
  done
  rm -rf "$logs"
  return "$status"
}

scripts/netns.sh true  # fails here, with its reason, when no namespace can be made
# Both suites' trees compile each target's files in batches (CMake's unity
# build): the headers they share, Asio's and Beast's above all, are then
# parsed and instantiated once a batch instead of once a file, which halves
# the libraries' compile time. Batches of 32 take about 7% less than batches
# of 8. A file that leans on a batch neighbour's includes fails in a default
# build, which compiles the libraries file by file; the fuzz tree here does so
# for the libraries its targets link.
unity="-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=32"
phase "plain build" env VL_CMAKE_ARGS="$unity" scripts/setup.sh
# Line tables (-g1) are all the sanitizers' reports need for file:line in
# their stacks; full debug information would cost a sixth more compile time.
asan_build() {
  VL_BUILD_DIR=build-asan VL_BUILD_TYPE=Debug VL_CMAKE_ARGS="$unity -DVL_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1" scripts/setup.sh
}
# The sanitizer trees are built at the lowest priority from here on, one
# after the other (two at once would need twice the memory), beside the phases
# up to the plain suite and then beside the AddressSanitizer suite. Those leave
# cores idle (set-up that waits on one process or the network, the fuzzers'
# last round, the suites' tests that wait on protocol timers), and the builds
# take only what they leave: the fuzzers keep their full time on a core, and
# the tests are served first.
tsan=${VL_TSAN:-1}
# Every unit suite whose tests run threads of their own or of the code under
# test; the suites that start the programs stay out.
concurrency=(common_tests vl_crypto_tests test_support_tests http_tests rpc_tests pool_tests vl_network_tests
  vl_network_loop_tests vl_gossipsub_tests vl_node_unit_tests api_unit_tests api_db_tests api_node_client_tests)
# Only the concurrency suites and the libraries they link, in unity batches as
# the other trees, with line tables only (all a report's stacks need) and
# without optimisation: -O1 took a fifth more compile time for the network
# library's batch.
tsan_build() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE_THREAD=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    $unity ${VL_CMAKE_ARGS:-} &&
    cmake --build build-tsan -j "$jobs" --target "${concurrency[@]}"
}
sanitizer_logs=$(mktemp -d)
default_gen=$(mktemp -d)
trap 'rm -rf "$default_gen" "$sanitizer_logs"; [[ -z ${sanitizers_pid:-} ]] || kill -- -"$sanitizers_pid" 2>/dev/null || true' EXIT
# Each build's log, and its status once it ends: the AddressSanitizer suite
# starts when its own tree is built, while the other build goes on.
sanitizer_builds() {
  renice -n 19 -p "$BASHPID" >/dev/null
  local start=$SECONDS status=0
  asan_build >"$sanitizer_logs/asan" 2>&1 || status=$?
  echo "asan build: $((SECONDS - start)) s, most of it beside other phases" >>"$sanitizer_logs/asan"
  echo "$status" >"$sanitizer_logs/asan.status"
  ((status == 0)) && [[ $tsan != 0 ]] || return "$status"
  start=$SECONDS
  tsan_build >"$sanitizer_logs/tsan" 2>&1 || status=$?
  echo "tsan build: $((SECONDS - start)) s, most of it beside other phases" >>"$sanitizer_logs/tsan"
  return "$status"
}
set -m  # the builds get a process group of their own, so that a failed run can stop all of it
sanitizer_builds &
sanitizers_pid=$!
set +m
# CMake's default generator must build too; what differs between generators
# is the generated code, so its target alone is built.
default_generator() {
  cmake -S . -B "$default_gen" -DVL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$default_gen" --target velmora_p2p_proto -j "$jobs" >/dev/null
}
phase "default generator" default_generator
phase "interop packages" tests/interop/setup.sh
phase "fuzz build" fuzz/run.sh build
phase "fuzz run" fuzz_all
phase "plain suite" scripts/netns.sh ctest --test-dir build --output-on-failure -j "$jobs"
asan_wait() {
  local status=0
  until [[ -s $sanitizer_logs/asan.status ]]; do
    # The builds ended without a status: they were stopped.
    kill -0 "$sanitizers_pid" 2>/dev/null || { wait "$sanitizers_pid" || true; break; }
    sleep 1
  done
  status=$(cat "$sanitizer_logs/asan.status" 2>/dev/null || echo 1)
  if ((status)); then
    cat "$sanitizer_logs/asan"
    return "$status"
  fi
  tail -n 3 "$sanitizer_logs/asan"
}
phase "asan build, the rest" asan_wait
asan_suite() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    scripts/netns.sh ctest --test-dir build-asan --output-on-failure -j "$jobs"
}
phase "asan suite" asan_suite

tsan_wait() {
  local status=0
  wait "$sanitizers_pid" || status=$?
  sanitizers_pid=
  if ((status)); then
    cat "$sanitizer_logs/tsan"
    return "$status"
  fi
  tail -n 3 "$sanitizer_logs/tsan"
}
# RocksDB is built without ThreadSanitizer, so what it does in its own threads
# is reported as races: tests/tsan.supp names that library alone.
tsan_suite() {
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
    scripts/netns.sh ctest --test-dir build-tsan -L concurrency --output-on-failure -j "$jobs"
}
if [[ $tsan != 0 ]]; then
  phase "tsan build, the rest" tsan_wait
  phase "tsan suite" tsan_suite
fi
echo "phase total: $SECONDS s"
