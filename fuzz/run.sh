#!/usr/bin/env bash
# Builds the fuzz targets with clang-14 and libFuzzer (in build-fuzz/, apart
# from the main g++ build) and runs one of them for a number of seconds,
# seeded with its corpus:
#   fuzz/run.sh json 60     the typed JSON reader and the ledger records
#   fuzz/run.sh message 60  the gossip message reader
#   fuzz/run.sh p2p 60      the peer-to-peer frame decoders
#   fuzz/run.sh gossip 60   the gossip RPC framing, decoder and router
#   fuzz/run.sh mdns 60     the mDNS packet reader
#   fuzz/run.sh build       builds all five and runs none
# Every call builds all five targets in one build step (a no-op once built).
# VL_FUZZ_PREBUILT=1 skips the build, so that runs started side by side after
# one `build` call do not drive the same build folder at once.
# Exits non-zero on a crash, a leak or a sanitizer report.
set -euo pipefail

target="${1:?usage: fuzz/run.sh json|message|p2p|gossip|mdns|build [seconds]}"
seconds="${2:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${VL_FUZZ_BUILD_DIR:-$here/../build-fuzz}"

case "$target" in
  json) binary=json_reader_fuzz; max_len=4096 ;;
  message) binary=network_message_fuzz; max_len=4096 ;;
  p2p) binary=p2p_frames_fuzz; max_len=70000 ;;
  gossip) binary=gossip_rpc_fuzz; max_len=20000 ;;
  mdns) binary=mdns_packet_fuzz; max_len=9000 ;;
  build) binary= ;;
  *) echo "unknown fuzz target: $target" >&2; exit 2 ;;
esac

root="$(cd "$here/.." && pwd)"
if [[ -z ${VL_FUZZ_PREBUILT:-} || -z $binary ]]; then
  # A build folder configured from another source folder (the fuzz folder on its
  # own, as it once was) cannot be reconfigured: start its cache afresh.
  if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Line tables are all a crash's stack needs for file:line; full debug
  # information took more compile time.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DVL_BUILD_FUZZ=ON -DVL_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" --target fuzz_targets -j "${VL_JOBS:-$(nproc)}"
fi
[[ -n $binary ]] || exit 0

# New inputs go to a scratch folder so the seed corpus in the repository stays as it is.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$here/corpus/$target"/* "$work"/

"$build/fuzz/$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/" "$work"
