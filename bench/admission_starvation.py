#!/usr/bin/env python3
"""Whether a call that needs answer room gets it while slow readers take it
again and again, against vl-node.

Four HTTP/1.1 clients pipeline batches of vl_getBlock calls whose answers are
about 9.9 MB each, keeping a few ahead of their answers, and read those answers
at a fixed rate (1 MB/s each by default). Meanwhile an honest vl_getBlock call
is made again and again, each on a new connection. Prints the honest calls'
median and worst time from their last byte to their answer and their
statuses (goal: every one answered 200 within 32 s).

  admission_starvation.py PORT SECONDS READ_BYTES_PER_SECOND
"""
import select
import socket
import sys
import threading
import time

from raw_http import Http1Answers, get_block_batch, http1_call, median, rpc_request

READERS = 4
AHEAD = 3  # requests each reader keeps sent beyond the answer it reads
ANSWER_BYTES = 9_900_000
GOAL_S = 32.0
CALL_LIMIT_S = 90.0


class SlowReader:
    def __init__(self, port, request, rate):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.sock.setblocking(False)
        self.request, self.rate = request, rate
        self.out = bytearray(request * (AHEAD + 1))
        self.answers = Http1Answers()
        self.statuses = {}
        self.read = 0
        self.allowance = 0.0
        self.closed = False

    def tick(self, dt):
        # At most half a second's worth kept, so a pause is not made up in a burst.
        self.allowance = min(self.allowance + self.rate * dt, self.rate / 2)

    def on_readable(self):
        want = int(min(self.allowance, 65536))
        if want <= 0:
            return
        try:
            data = self.sock.recv(want)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        self.allowance -= len(data)
        self.read += len(data)
        for status, _, _ in self.answers.feed(data):
            self.statuses[status] = self.statuses.get(status, 0) + 1
            self.out += self.request

    def on_writable(self):
        try:
            n = self.sock.send(self.out[:262144])
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.closed = True
            return
        del self.out[:n]


def run_readers(readers, stop):
    last = time.monotonic()
    while not stop.is_set():
        now = time.monotonic()
        for r in readers:
            r.tick(now - last)
        last = now
        live = [r for r in readers if not r.closed]
        if not live:
            time.sleep(0.02)
            continue
        readable, writable, _ = select.select(
            [r.sock for r in live if r.allowance >= 1], [r.sock for r in live if r.out], [], 0.02
        )
        for r in live:
            if r.sock in readable:
                r.on_readable()
            if r.sock in writable and not r.closed:
                r.on_writable()
    for r in readers:
        r.sock.close()


def main():
    port, seconds, rate = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    batch, answer = get_block_batch(port, ANSWER_BYTES)
    readers = [SlowReader(port, rpc_request(batch), rate) for _ in range(READERS)]
    stop = threading.Event()
    thread = threading.Thread(target=run_readers, args=(readers, stop))
    thread.start()

    honest = rpc_request(b'{"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":[0]}')
    times, statuses = [], {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            status, _, start, secs = http1_call(port, honest, timeout=CALL_LIMIT_S)
            if status == 200 and b'"result"' not in start:
                status = "200 without a result"
            elif b"-32009" in start:
                status = "%d -32009" % status
        except socket.timeout:
            status, secs = "no answer in %.0f s" % CALL_LIMIT_S, CALL_LIMIT_S
        except OSError as e:
            status, secs = type(e).__name__, None
        if secs is not None:
            times.append(secs)
        statuses[status] = statuses.get(status, 0) + 1
        time.sleep(0.1)
    stop.set()
    thread.join()

    print(
        "%d readers pipelining %d ahead, answers of %.1f MB read at %.0f kB/s each, for %.0f s"
        % (READERS, AHEAD, answer / 1e6, rate / 1e3, seconds)
    )
    heavy = {}
    for r in readers:
        for status, n in r.statuses.items():
            heavy[status] = heavy.get(status, 0) + n
    print(
        "their answers read whole: %s; read in all %.0f MB%s"
        % (
            ", ".join("%s x%d" % kv for kv in heavy.items()) or "none",
            sum(r.read for r in readers) / 1e6,
            "; %d closed by the node" % sum(r.closed for r in readers) if any(r.closed for r in readers) else "",
        )
    )
    print()
    print("%-34s %6s %10s %10s %8s  %s" % ("honest call", "calls", "median s", "worst s", "goal", "statuses"))
    print(
        "%-34s %6d %10.2f %10.2f %8s  %s"
        % (
            "vl_getBlock, new connection",
            sum(statuses.values()),
            median(times),
            max(times) if times else float("nan"),
            "<%.0f s" % GOAL_S,
            ", ".join("%s x%d" % kv for kv in statuses.items()),
        )
    )


if __name__ == "__main__":
    main()
