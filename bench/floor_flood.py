#!/usr/bin/env python3
"""Many connections without a key, each just under the read floor and over it.

CONNECTIONS connections each send `GET /status` declaring a 1,000,000-byte
body, send BODY_BYTES of it, and pause (under vl-api's 30 s pause limit) for
SECONDS. Meanwhile honest calls go on, one after another on new connections:
`GET /status`, and a keyed `POST /auth/verify` whose 200-byte body is sent
100 ms after its head (timed from its last byte). Prints, as JSON, vl-api's
VmHWM, how many connections were open and how much of the bodies went out,
and the honest calls' worst times and failures.

  floor_flood.py API_PORT API_PID API_KEY CONNECTIONS BODY_BYTES SECONDS
"""
import json
import selectors
import socket
import sys
import threading
import time

from raw_http import Http1Answers, connect, http1_call, http1_request, proc_status_mib

DECLARED = 1000 * 1000
HONEST_LIMIT_S = 40.0
SEND_LIMIT_S = 15.0  # what the server takes in that time is all a connection sends


def open_flood(port, count, body_bytes):
    """The connections, and the body bytes the server took on them."""
    head = b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % DECLARED
    sel = selectors.DefaultSelector()
    socks, left = [], {}
    for _ in range(count):
        s = connect(port, 10.0)
        s.setblocking(False)
        socks.append(s)
        left[s] = head + b"x" * body_bytes
        sel.register(s, selectors.EVENT_WRITE)
    sent = 0
    deadline = time.monotonic() + SEND_LIMIT_S
    while left and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                n = s.send(left[s][:262144])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                n = len(left[s])
            sent += n
            left[s] = left[s][n:]
            if not left[s]:
                del left[s]
                sel.unregister(s)
    sel.close()
    return socks, max(0, sent - len(head) * count)


def verify(port, key):
    """A keyed POST /auth/verify whose body comes 100 ms after its head:
    seconds from the body's last byte to the answer, and its status."""
    body = json.dumps({"identity_id": "i" * 60, "challenge": "c" * 60, "signature": "s" * 40}).encode()
    body = body + b" " * max(0, 200 - len(body))
    request = http1_request("POST", "/auth/verify", [("Content-Type", "application/json"), ("x-api-key", key)], body)
    head, rest = request[: request.index(b"\r\n\r\n") + 4], request[request.index(b"\r\n\r\n") + 4 :]
    s = connect(port, HONEST_LIMIT_S)
    try:
        s.sendall(head)
        time.sleep(0.1)  # the client's own pause, part of the call
        s.sendall(rest)
        sent = time.monotonic()
        answers = Http1Answers()
        while True:
            data = s.recv(65536)
            if not data:
                raise ConnectionError("closed before the answer")
            done = answers.feed(data)
            if done:
                return time.monotonic() - sent, done[0][0]
    finally:
        s.close()


def honest_loop(port, key, stop, out):
    while not stop.is_set():
        for name, call in (
            ("status", lambda: http1_call(port, http1_request("GET", "/status"), HONEST_LIMIT_S)[::3]),
            ("verify", lambda: verify(port, key)[::-1]),
        ):
            try:
                status, seconds = call()
                ok = status == 200
            except OSError:
                status, seconds, ok = 0, HONEST_LIMIT_S, False
            out[name + "_worst_s"] = max(out.get(name + "_worst_s", 0.0), seconds)
            out[name + "_calls"] = out.get(name + "_calls", 0) + 1
            out[name + "_failed"] = out.get(name + "_failed", 0) + (0 if ok else 1)
        time.sleep(0.2)


def main():
    port, pid, key, count, body_bytes, seconds = sys.argv[1], sys.argv[2], sys.argv[3], *sys.argv[4:7]
    port, pid, count, body_bytes, seconds = int(port), int(pid), int(count), int(body_bytes), float(seconds)
    socks, sent = open_flood(port, count, body_bytes)
    honest, stop = {}, threading.Event()
    thread = threading.Thread(target=honest_loop, args=(port, key, stop, honest))
    thread.start()
    time.sleep(seconds)  # how long the flood stays, not a wait for the server
    stop.set()
    thread.join()
    result = {
        "connections": len(socks),
        "body_bytes_sent_mib": round(sent / 1048576, 1),
        "vmhwm_mib": round(proc_status_mib(pid, "VmHWM"), 1),
    }
    result.update({k: round(v, 3) if isinstance(v, float) else v for k, v in honest.items()})
    print(json.dumps(result))
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
