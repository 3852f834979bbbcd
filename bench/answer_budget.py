#!/usr/bin/env python3
"""Clients that ask the node for large answers and never read them.

Each of N connections (HTTP/1.1 or WebSocket) sends one JSON-RPC batch of
vl_getBlock calls sized so that its answer is just under the node's 10 MiB
answer limit, then reads nothing. Meanwhile a small honest call
(get_block_count on a new connection) is made every half second; the script
prints the slowest of them and the node's VmHWM once the time is up.

  answer_budget.py PORT PID {http,ws} CONNECTIONS SECONDS
"""
import base64
import json
import os
import socket
import struct
import sys
import time

ANSWER_LIMIT = 10 * 1024 * 1024


def post(port, body, timeout=10.0, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.sendall(
        b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        + b"Content-Length: %d\r\n\r\n" % len(body)
        + body
    )
    return s


def read_head(s, chunk_size, if_closed):
    """What the socket gives until an answer's head has ended."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(chunk_size)
        if not chunk:
            raise ConnectionError(if_closed)
        data += chunk
    return data


def read_answer(s):
    """The body of one HTTP/1.1 answer with Content-Length."""
    head, _, body = read_head(s, 65536, "closed before the head").partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return body


def call(port, body):
    s = post(port, body)
    try:
        return read_answer(s)
    finally:
        s.close()


def ws_open(port, rcvbuf):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10.0)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16))
    s.sendall(
        b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        + b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    data = read_head(s, 4096, "upgrade refused")
    if b" 101 " not in data.split(b"\r\n")[0]:
        raise ConnectionError("upgrade refused: %r" % data[:80])
    return s


def ws_send(s, text):
    mask = os.urandom(4)
    n = len(text)
    if n < 126:
        header = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    key = (mask * (n // 4 + 1))[:n]
    masked = (int.from_bytes(text, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
    s.sendall(header + mask + masked)


def batch(port):
    """A batch whose answer is just under the answer limit, and its size."""
    one = b'{"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":[0]}'
    per_call = len(call(port, b"[" + one + b"]")) - 1
    calls = (ANSWER_LIMIT - 4096) // per_call
    return b"[" + b",".join([one] * calls) + b"]", calls * per_call


def hwm_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    port, pid, mode, count, seconds = (
        int(sys.argv[1]),
        int(sys.argv[2]),
        sys.argv[3],
        int(sys.argv[4]),
        float(sys.argv[5]),
    )
    body, answer = batch(port)
    small = b'{"jsonrpc":"2.0","id":1,"method":"get_block_count"}'
    # A small receive buffer: the system takes little of each answer, as
    # over a real network, so the node holds the rest.
    holders = []
    for _ in range(count):
        if mode == "ws":
            s = ws_open(port, 4096)
            ws_send(s, body)
        else:
            s = post(port, body, rcvbuf=4096)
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
                "vmhwm_mib": round(hwm_mib(pid), 1),
                "slowest_small_call_ms": round(slowest * 1000, 1),
                "small_call_failures": failed,
            }
        )
    )
    for s in holders:
        s.close()


if __name__ == "__main__":
    main()
