#!/usr/bin/env python3
"""WebSocket messages that wait for answer room, against vl-node.

Four HTTP/2 clients each ask for an answer of about 9.8 MB (a batch of
vl_getBlock calls) and hold it by flow control: they grant the default window
and never read again. Then 96 WebSocket clients each send one vl_getBlock call
padded with spaces to 10,000,001 bytes (under the 10 MiB message limit), which
cannot all be let in. Prints the node's VmHWM once the messages are sent or
stuck; then the 96 close, half with FIN and half with RST, and the script
prints how long until the node holds none of their sockets (CLOSE-WAIT
included) and a new connection is answered 200, and the node's RSS after.

  waiting_messages.py PORT PID BUDGET_MIB
"""
import select
import sys
import threading
import time

from raw_http import (
    H2Sender,
    get_block_batch,
    http1_call,
    proc_status_mib,
    reset_on_close,
    rpc_request,
    server_sockets_to,
    ws_open,
    ws_text_frame,
)

HOLDERS = 4
MESSAGES = 96
MESSAGE_BYTES = 10_000_001
ANSWER_BYTES = 9_800_000
IDLE_GOAL_MIB = 64
RELEASE_GOAL_S = 10.0
STALL_S = 5.0  # sending is over once no message moved for this long
WAIT_LIMIT_S = 60.0


def hold_answer(port, body, results, i):
    try:
        h = H2Sender(port, rcvbuf=4096, timeout=60.0)
        h.post(1, "/", body)
        results[i] = (h, h.wait_status(1))
    except OSError as e:
        results[i] = (None, type(e).__name__)


def send_all(socks, data):
    """Sends data on every socket at once, until all is sent or nothing moved
    for STALL_S: how many bytes each one sent."""
    sent = {s: 0 for s in socks}
    for s in socks:
        s.setblocking(False)
    last_progress = time.monotonic()
    view = memoryview(data)
    while time.monotonic() - last_progress < STALL_S:
        waiting = [s for s in socks if sent[s] < len(data)]
        if not waiting:
            break
        _, writable, _ = select.select([], waiting, [], 0.2)
        for s in writable:
            try:
                n = s.send(view[sent[s] : sent[s] + (1 << 20)])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                sent[s] = -1
                continue
            if n:
                sent[s] += n
                last_progress = time.monotonic()
    return sent


def main():
    port, pid, budget = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    small = rpc_request(b'{"jsonrpc":"2.0","id":1,"method":"get_block_count"}')
    idle_rss = proc_status_mib(pid, "VmRSS")
    body, answer = get_block_batch(port, ANSWER_BYTES)

    results = [None] * HOLDERS
    threads = [threading.Thread(target=hold_answer, args=(port, body, results, i)) for i in range(HOLDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    held = [h for h, _ in results if h]
    statuses = [str(status) for _, status in results]

    message = b'{"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":[0]'
    message += b" " * (MESSAGE_BYTES - len(message) - 1) + b"}"
    frame = ws_text_frame(message)
    ws = []
    refused = 0
    for _ in range(MESSAGES):
        try:
            ws.append(ws_open(port, rcvbuf=4096))
        except OSError:
            refused += 1
    sent_start = time.monotonic()
    sent = send_all(ws, frame)
    sending_s = time.monotonic() - sent_start
    whole = sum(1 for n in sent.values() if n == len(frame))
    failed = sum(1 for n in sent.values() if n < 0)
    hwm = proc_status_mib(pid, "VmHWM")
    rss_loaded = proc_status_mib(pid, "VmRSS")

    ws_ports = {s.getsockname()[1] for s in ws}
    held_before = server_sockets_to(pid, port, ws_ports)
    for i, s in enumerate(ws):
        if i % 2:
            reset_on_close(s)
        s.close()
    closed = time.monotonic()
    released_s = answered_s = None
    while time.monotonic() - closed < WAIT_LIMIT_S and (released_s is None or answered_s is None):
        if released_s is None and server_sockets_to(pid, port, ws_ports) == 0:
            released_s = time.monotonic() - closed
        if answered_s is None:
            try:
                if http1_call(port, small, timeout=1.0)[0] == 200:
                    answered_s = time.monotonic() - closed
            except OSError:
                pass
        time.sleep(0.05)
    left = server_sockets_to(pid, port, ws_ports)
    time.sleep(3)  # what was freed goes back to the system a second or two later
    rss_after = proc_status_mib(pid, "VmRSS")
    for h in held:
        h.s.close()

    def secs(v):
        return "%.2f s" % v if v is not None else "> %.0f s" % WAIT_LIMIT_S

    print("VL_HTTP_MEMORY_BUDGET=%s; idle RSS %.1f MiB" % (budget, idle_rss))
    print(
        "%d held answers of %.1f MB each over HTTP/2 (status: %s); %d WebSocket clients (%d refused)"
        % (len(held), answer / 1e6, ", ".join(statuses), len(ws), refused)
    )
    print(
        "messages of %d bytes sent whole: %d, failed: %d, stuck: %d (sending took %.1f s)"
        % (MESSAGE_BYTES, whole, failed, len(ws) - whole - failed, sending_s)
    )
    print()
    print("%-52s %14s %14s" % ("figure", "measured", "goal"))
    # The goal: the budget, the idle node and 64 MiB.
    goal_hwm = "< %.0f MiB" % (float(budget[:-3]) + idle_rss + IDLE_GOAL_MIB) if budget.endswith("MiB") else "-"
    print("%-52s %10.1f MiB %14s" % ("VmHWM with the messages waiting", hwm, goal_hwm))
    print("%-52s %10.1f MiB %14s" % ("RSS then", rss_loaded, "-"))
    print("%-52s %14s %14s" % ("node's sockets of the 96 before they close", held_before, "-"))
    print("%-52s %14s %14s" % ("96 closed (48 FIN, 48 RST): node holds none of them", secs(released_s), "< 10 s"))
    print("%-52s %14s %14s" % ("  sockets still held at the end", left, "0"))
    print("%-52s %14s %14s" % ("a new connection answered 200", secs(answered_s), "< 10 s"))
    print("%-52s %10.1f MiB %14s" % ("RSS 3 s after", rss_after, "-"))


if __name__ == "__main__":
    main()
