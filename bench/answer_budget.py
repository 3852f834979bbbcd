#!/usr/bin/env python3
"""Clients that ask the node for large answers and never read them.

Each of N connections (HTTP/1.1 or WebSocket) sends one JSON-RPC batch of
vl_getBlock calls sized so that its answer is just under the node's 10 MiB
answer limit, then reads nothing. Meanwhile a small honest call
(get_block_count on a new connection) is made every half second; the script
prints the slowest of them and the node's VmHWM once the time is up.

  answer_budget.py PORT PID {http,ws} CONNECTIONS SECONDS
"""
import json
import sys
import time

from raw_http import (
    ANSWER_LIMIT,
    connect,
    get_block_batch,
    http1_call,
    proc_status_mib,
    rpc_request,
    ws_open,
    ws_text_frame,
)


def call(port, body):
    """The start of a small call's answer on a new connection."""
    _, _, start, _ = http1_call(port, rpc_request(body), timeout=10.0)
    return start


def main():
    port, pid, mode, count, seconds = (
        int(sys.argv[1]),
        int(sys.argv[2]),
        sys.argv[3],
        int(sys.argv[4]),
        float(sys.argv[5]),
    )
    # Just under the answer limit.
    body, answer = get_block_batch(port, ANSWER_LIMIT - 4096)
    small = b'{"jsonrpc":"2.0","id":1,"method":"get_block_count"}'
    # A small receive buffer: the system takes little of each answer, as
    # over a real network, so the node holds the rest.
    holders = []
    for _ in range(count):
        if mode == "ws":
            s = ws_open(port, 4096, 10.0)
            s.sendall(ws_text_frame(body))
        else:
            s = connect(port, 10.0, 4096)
            s.sendall(rpc_request(body))
        holders.append(s)
    slowest = 0.0
    failed = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            answer_text = call(port, small)
            if b'"result"' not in answer_text:
                failed += 1
        except OSError:
            failed += 1
        slowest = max(slowest, time.monotonic() - start)
        time.sleep(0.5)
    print(
        json.dumps(
            {
                "batch_bytes": len(body),
                "answer_bytes": answer,
                "vmhwm_mib": round(proc_status_mib(pid, "VmHWM"), 1),
                "slowest_small_call_ms": round(slowest * 1000, 1),
                "small_call_failures": failed,
            }
        )
    )
    for s in holders:
        s.close()


if __name__ == "__main__":
    main()
