#!/usr/bin/env bash
# Sets everything up and runs every test: each fuzz target for a minute, the
# plain build's suite (with the js-libp2p interoperation peer installed), then
# the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
# VL_TSAN=1 adds the concurrency suites built with ThreadSanitizer (build-tsan/);
# it is left out by default: a third tree would add a third of the compile time.
# The suites start nodes, which announce themselves by mDNS, so they run in a
# loopback-only network namespace (scripts/netns.sh; needs root); the npm
# packages are installed before, since the namespace has no way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
jobs=$(nproc)
fuzz_seconds=${VL_FUZZ_SECONDS:-60}

scripts/netns.sh true  # fails here, with its reason, when no namespace can be made
scripts/setup.sh
# CMake's default generator must build too; what differs between generators
# is the generated code, so its target alone is built.
default_gen=$(mktemp -d)
trap 'rm -rf "$default_gen"' EXIT
cmake -S . -B "$default_gen" -DVL_BUILD_TESTS=OFF >/dev/null
cmake --build "$default_gen" --target velmora_p2p_proto -j "$jobs" >/dev/null
tests/interop/setup.sh
for target in json message p2p gossip mdns; do
  fuzz/run.sh "$target" "$fuzz_seconds"
done
scripts/netns.sh ctest --test-dir build --output-on-failure -j "$jobs"

VL_BUILD_DIR=build-asan VL_BUILD_TYPE=Debug VL_CMAKE_ARGS="-DVL_SANITIZE=ON" scripts/setup.sh
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  scripts/netns.sh ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [[ -n ${VL_TSAN:-} ]]; then
  concurrency=(common_tests http_tests rpc_tests pool_tests vl_network_tests api_unit_tests api_node_client_tests)
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE_THREAD=ON ${VL_CMAKE_ARGS:-}
  cmake --build build-tsan -j "$jobs" --target "${concurrency[@]}"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    scripts/netns.sh ctest --test-dir build-tsan -L concurrency --output-on-failure -j "$jobs"
fi
