#!/usr/bin/env bash
# Builds the JSON reader's fuzz target with clang-14 and libFuzzer and runs it
# for the given number of seconds (default 60), seeded with fuzz/corpus/json.
# Exits non-zero on a crash, a leak or a sanitizer report.
set -euo pipefail

seconds="${1:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${VL_FUZZ_BUILD_DIR:-$here/../build-fuzz}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j3

# New inputs go to a scratch folder so the seed corpus in the repository stays as it is.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$here"/corpus/json/* "$work"/

"$build/json_reader_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/" "$work"
