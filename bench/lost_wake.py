#!/usr/bin/env python3
"""Room that comes free by a reset, and the request waiting for it.

Against vl-node with a 44 MiB memory budget:
  1. one HTTP/2 answer of ~9 MB is read a trickle at a time (a small window,
     a little more of it each second), so its room stays held;
  2. three HTTP/1.1 connections each send 9 MB of a body declared 10 MB, and
     stop there;
  3. one `vl_getBlock [0]` (10 MiB of room) is sent over MODE (http, h2 or ws)
     and queues for room;
  4. four seconds later the three body connections reset, which frees what
     they held.
Prints, as JSON, the waiter's status, how long after the resets it was
answered, whether it was answered before them (then it never waited and the
case shows nothing), and the node's VmRSS before and half a second after the
resets.

  lost_wake.py PORT PID MODE
"""
import json
import socket
import sys
import threading
import time

from raw_http import (
    DATA,
    H2Frames,
    H2Sender,
    connect,
    get_block_batch,
    h2_control_reply,
    http1_call,
    http1_request,
    proc_status_mib,
    reset_on_close,
    rpc_request,
    server_unread_bytes,
    unsent_bytes,
    window_update,
    ws_open,
    ws_read_text,
    ws_text_frame,
)

MiB = 1024 * 1024
WAIT_BEFORE_RESET_S = 4.0
SETTLE_LIMIT_S = 20
ANSWER_LIMIT_S = 40.0  # past the node's 30 s wait for room, so a busy answer is seen
WAITER = b'{"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":[0]}'


class Trickle:
    """An HTTP/2 answer read a kilobyte a second: its room stays held."""

    def __init__(self, port, body):
        self.sender = H2Sender(port, window=16384, rcvbuf=4096)
        self.sender.post(1, "/", body)
        self.first_data = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        s, frames = self.sender.s, H2Frames()
        s.settimeout(0.2)
        next_update = time.monotonic() + 1.0
        while not self.stop.is_set():
            try:
                data = s.recv(4096)
                if not data:
                    return
                for kind, flags, stream, payload in frames.feed(data):
                    reply = h2_control_reply(kind, flags, payload)
                    if reply:
                        s.sendall(reply)
                    if kind == DATA and payload:
                        self.first_data.set()
            except socket.timeout:
                pass
            if time.monotonic() >= next_update:
                s.sendall(window_update(0, 1024) + window_update(1, 1024))
                next_update += 1.0

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sender.s.close()


def send_body_part(port, results):
    s = connect(port, 10.0)
    results.append(s)
    head = http1_request("POST", "/", [("Content-Type", "application/json")])
    head = head.replace(b"Content-Length: 0", b"Content-Length: %d" % (10 * 1000 * 1000))
    try:
        s.sendall(head + b"[" + b" " * (9 * 1000 * 1000))
    except OSError:
        pass  # what the node would not take within the time-out stays unsent


def settled(port, socks):
    """Waits until what the node has left unread of `socks` stays the same
    for a second; False past SETTLE_LIMIT_S."""
    deadline = time.monotonic() + SETTLE_LIMIT_S
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        now = [(unsent_bytes(s), server_unread_bytes(port, s)) for s in socks]
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1.0:
            return True
        time.sleep(0.05)
    return False


def call_waiter(port, mode, out):
    start = time.monotonic()
    try:
        if mode == "http":
            status, _, text, _ = http1_call(port, rpc_request(WAITER), timeout=ANSWER_LIMIT_S)
        elif mode == "h2":
            s = H2Sender(port, window=1 << 30, timeout=ANSWER_LIMIT_S)
            s.post(1, "/", WAITER)
            status = s.wait_status(1)
            text = b""
            s.s.close()
        else:
            s = ws_open(port)
            s.sendall(ws_text_frame(WAITER))
            text = ws_read_text(s, ANSWER_LIMIT_S)
            status = 200 if b'"result"' in text else 503
            s.close()
        out.update(status=status, at=time.monotonic(), text=text[:80].decode("latin-1"))
    except OSError as e:
        out.update(status=0, at=time.monotonic(), text=str(e))
    out["sent"] = start


def main():
    port, pid, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    body, _ = get_block_batch(port, 9 * MiB)
    trickle = Trickle(port, body)
    if not trickle.first_data.wait(30.0):
        print(json.dumps({"error": "the trickled answer did not start"}))
        trickle.close()
        return
    bodies, senders = [], []
    for _ in range(3):
        t = threading.Thread(target=send_body_part, args=(port, bodies))
        t.start()
        senders.append(t)
    for t in senders:
        t.join()
    # The node reads what its budget lets it; the waiter comes once it has
    # stopped, so that it finds the room taken.
    note = None if settled(port, bodies) else "the node went on reading the bodies for %d s" % SETTLE_LIMIT_S
    waiter = {}
    waiter_thread = threading.Thread(target=call_waiter, args=(port, mode, waiter))
    waiter_thread.start()
    time.sleep(WAIT_BEFORE_RESET_S)  # the scenario's own pause, not a wait for the node
    answered_before = "at" in waiter
    rss_before = proc_status_mib(pid, "VmRSS")
    for s in bodies:
        reset_on_close(s)
        s.close()
    reset_at = time.monotonic()
    time.sleep(0.5)
    rss_after = proc_status_mib(pid, "VmRSS")
    waiter_thread.join()
    trickle.close()
    print(
        json.dumps(
            {
                "mode": mode,
                "status": waiter.get("status"),
                "answered_before_reset": answered_before,
                "after_reset_s": round(waiter["at"] - reset_at, 3) if "at" in waiter else None,
                "rss_before_mib": round(rss_before, 1),
                "rss_after_mib": round(rss_after, 1),
                "answer": waiter.get("text", ""),
                "error": note,
            }
        )
    )


if __name__ == "__main__":
    main()
