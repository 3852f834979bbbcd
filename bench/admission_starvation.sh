#!/usr/bin/env bash
# Starvation in the wait for answer room (bench/admission_starvation.py): a
# node with VL_HTTP_MEMORY_BUDGET=44MiB serves four HTTP/1.1 clients that
# pipeline requests for ~9.9 MB answers and read them slowly, while an honest
# vl_getBlock is made on a new connection again and again. Prints the honest
# calls' median and worst time from their last byte to their answer and their
# statuses (goal: every one answered 200 within 32 s).
#
#   bash bench/admission_starvation.sh                 # 2 minutes, 1 MB/s per reader
#   VL_BENCH_SECONDS=60 VL_BENCH_READ_RATE=2000000 bash bench/admission_starvation.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/confined.sh"
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"
export VL_HTTP_MEMORY_BUDGET=${VL_BENCH_BUDGET:-44MiB}
seconds=${VL_BENCH_SECONDS:-120}
rate=${VL_BENCH_READ_RATE:-1000000}

require_tools python3
build_release vl-node
workdir=$(mktemp -d /tmp/vl-admission-starvation.XXXXXX)
bench_on_exit='rm -rf "$workdir"'
start_node "$workdir/node"
echo "VL_HTTP_MEMORY_BUDGET=$VL_HTTP_MEMORY_BUDGET"
PYTHONDONTWRITEBYTECODE=1 python3 "$bench_root/bench/admission_starvation.py" "$node_port" "$seconds" "$rate"
