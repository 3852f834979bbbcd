#!/bin/sh
# Builds the peer-to-peer frame decoder fuzz target with clang-14 (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for the given
# number of seconds (default 60). Needs: apt-get install clang-14 libclang-rt-14-dev.
# Any sanitizer report or crash ends the run with a non-zero status.
set -eu
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz/p2p}"
mkdir -p "$out/gen/network" "$out/corpus"

protoc --proto_path="$root/src" --cpp_out="$out/gen" \
  "$root/src/network/p2p/keys.proto" "$root/src/network/p2p/noise_payload.proto"

flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
clang++-14 $flags -I"$root" -I"$root/src" -I"$out/gen" -I"$out/gen/network" \
  "$root/fuzz/p2p_frames_fuzz.cpp" \
  "$root/src/network/p2p/varint.cpp" \
  "$root/src/network/p2p/multistream.cpp" \
  "$root/src/network/p2p/noise.cpp" \
  "$root/src/network/p2p/peer_id.cpp" \
  "$root/src/network/p2p/base58.cpp" \
  "$root/src/network/p2p/yamux_frame.cpp" \
  "$root/src/network/p2p/yamux_session.cpp" \
  "$out/gen/network/p2p/keys.pb.cc" \
  "$out/gen/network/p2p/noise_payload.pb.cc" \
  "$root/common/ed25519.cpp" "$root/common/x25519.cpp" "$root/common/chacha20poly1305.cpp" \
  "$root/common/hmac_sha256.cpp" "$root/common/sha256.cpp" "$root/common/random.cpp" \
  -lprotobuf -lcrypto -lpthread -o "$out/p2p_frames_fuzz"

# Seeds: one well-formed input per decoder.
printf '\001\023/multistream/1.0.0\n\007/noise\n' > "$out/corpus/multistream"
printf '\004\000\001\000\001\000\000\000\001\000\000\000\000\000\002\000\001\000\000\000\000\000\000\000\000' > "$out/corpus/yamux"
printf '\002\000\003abc\000\000' > "$out/corpus/noise-frames"
printf '\000\254\002' > "$out/corpus/varint"

exec "$out/p2p_frames_fuzz" -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
