#!/usr/bin/env bash
# The randomized hostile-client test (HostileMix in http_tests) run long:
# honest and hostile clients over HTTP/1.1, HTTP/2 and WebSocket against a
# server with a 2 MiB budget whose handlers work on a pool, with the count
# checked against what they hold at every step. Prints the seed, the steps,
# clients and calls made and the peak count, and every broken rule (goal: none).
# The test needs a tests build: build/ (or VL_TEST_BUILD_DIR), configured as
# for development.
#
#   bash bench/hostile_mix.sh                          # 10 minutes
#   VL_HOSTILE_SECONDS=60 bash bench/hostile_mix.sh    # another length
#   VL_HOSTILE_SEED=1234 bash bench/hostile_mix.sh     # replays a seed's script
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VL_TEST_BUILD_DIR:-$root/build}
export VL_HOSTILE_SECONDS=${VL_HOSTILE_SECONDS:-600}
[[ -f $build_dir/build.ninja ]] || { echo "no build in $build_dir: configure it first (see STYLE.md)" >&2; exit 1; }
cmake --build "$build_dir" --target http_tests -j "${VL_BUILD_JOBS:-3}" >/dev/null
"$build_dir/tests/unit/http/http_tests" --gtest_filter='HostileMix.*' --gtest_brief=1
