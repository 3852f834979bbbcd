#!/usr/bin/env bash
# Installs every Debian package the build, tests and benchmarks need, then
# configures and builds into build/ (or $VL_BUILD_DIR): optimised, with line
# tables for stack traces and with assertions kept (RelWithDebInfo less NDEBUG),
# the tree that Run and the plain test pass share. Full debug information (-g)
# would cost a sixth more compile time; VL_CMAKE_ARGS can ask for it, and
# VL_BUILD_TYPE picks another type.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config ccache lld
  libboost1.81-dev
  librocksdb-dev libsqlite3-dev
  libtomlplusplus-dev libfmt-dev nlohmann-json3-dev
  libssl-dev libsodium-dev libcurl4-openssl-dev libnghttp2-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14
  sqlite3 curl nghttp2-client iproute2 wrk
  # The benchmarks' yardstick: nginx returning the same answers.
  nginx-light
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  # nginx is only run by the benchmarks, in a directory of their own: the
  # package must not start its system service on port 80 while installing.
  no_start=
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    no_start=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$no_start" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$no_start"
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  [[ -z $no_start ]] || "${sudo_cmd[@]}" rm -f "$no_start"
fi

build_dir=${VL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${VL_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -UNDEBUG" ${VL_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$(nproc)"
