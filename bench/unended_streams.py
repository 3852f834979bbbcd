#!/usr/bin/env python3
"""HTTP/2 streams that never end, against vl-api, and honest calls meanwhile.

Attackers without a key open
  (a) one connection with 25 streams of GET /docs whose HEADERS announce
      content-length: 20000000 and never send the body, and
  (b) 26 connections with 100 streams each of POST /status?<16,000 bytes of
      query>, never ending them either.
While they stay open, honest calls are made one after another, each on a new
connection: GET /docs over HTTP/1.1 and over HTTP/2, and GET /blocks/latest
with a key over HTTP/1.1, each kind in a loop of its own. Prints each honest kind's median and worst time
(connect to the answer's end) and, for the attacking streams, how long from
their HEADERS to their end (an answer, RST_STREAM, GOAWAY or the connection's
close), the worst and how many had not ended within 60 s.

  unended_streams.py API_PORT API_KEY MIN_SECONDS
"""
import selectors
import socket
import sys
import threading
import time

from raw_http import (
    GOAWAY,
    HEADERS,
    RST_STREAM,
    H2Frames,
    client_start,
    decode_status,
    h2_call,
    h2_control_reply,
    headers_frames,
    http1_call,
    http1_request,
    median,
    request_headers,
)

HONEST_GOAL_S = 2.0
END_GOAL_S = 32.0
NEVER_AFTER_S = 60.0
CALL_LIMIT_S = 40.0  # past the servers' 30 s wait for room, so a busy answer is seen


class Attacker:
    """One HTTP/2 connection whose streams are opened and left open; it reads
    what the server sends, to see when each stream ends."""

    def __init__(self, group, port, blocks):
        self.group = group
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.out = bytearray(client_start())
        self.marks = []  # (offset in the whole output where a stream's HEADERS end, stream)
        for stream, block in blocks:
            self.out += block
            self.marks.append((len(self.out), stream))
        self.written, self.next_mark = 0, 0
        self.frames = H2Frames()
        self.sent_at, self.ended_at, self.how = {}, {}, {}
        self.open = True

    def streams(self):
        return [stream for _, stream in self.marks]

    def on_writable(self):
        try:
            n = self.sock.send(self.out[:262144])
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.end_all("closed while sending")
            return
        del self.out[:n]
        self.written += n
        now = time.monotonic()
        while self.next_mark < len(self.marks) and self.marks[self.next_mark][0] <= self.written:
            self.sent_at[self.marks[self.next_mark][1]] = now
            self.next_mark += 1

    def on_readable(self):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.end_all("connection closed")
            return
        for kind, flags, stream, payload in self.frames.feed(data):
            self.out += h2_control_reply(kind, flags, payload)
            if kind == HEADERS:
                self.end(stream, "answer %s" % decode_status(payload))
            elif kind == RST_STREAM:
                self.end(stream, "RST_STREAM %d" % int.from_bytes(payload[:4], "big"))
            elif kind == GOAWAY:
                self.end_all("GOAWAY")

    def end(self, stream, how):
        if stream not in self.ended_at:
            self.ended_at[stream] = time.monotonic()
            self.how[stream] = how

    def end_all(self, how):
        for stream in self.streams():
            self.end(stream, how)
        self.open = False

    def pending(self):
        return [s for s in self.streams() if s not in self.ended_at]


def run_attackers(attackers, stop):
    sel = selectors.DefaultSelector()
    for a in attackers:
        sel.register(a.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, a)
    while not stop.is_set():
        for key, events in sel.select(0.05):
            a = key.data
            if events & selectors.EVENT_READ:
                a.on_readable()
            if a.open and events & selectors.EVENT_WRITE:
                a.on_writable()
            if not a.open:
                sel.unregister(a.sock)
                a.sock.close()
            else:
                sel.modify(a.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if a.out else 0), a)
    for a in attackers:
        if a.open:
            a.sock.close()


def honest_kinds(port, key):
    docs = http1_request("GET", "/docs")
    latest = http1_request("GET", "/blocks/latest", [("x-api-key", key)])
    return [
        ("GET /docs, HTTP/1.1", lambda: http1_call(port, docs, CALL_LIMIT_S)[0]),
        ("GET /docs, HTTP/2", lambda: h2_call(port, "GET", "/docs", timeout=CALL_LIMIT_S)[0]),
        ("GET /blocks/latest, key, HTTP/1.1", lambda: http1_call(port, latest, CALL_LIMIT_S)[0]),
    ]


def main():
    port, key, min_seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    docs_streams = [
        (1 + 2 * i, headers_frames(1 + 2 * i, request_headers("GET", "/docs", [("content-length", "20000000")]), False))
        for i in range(25)
    ]
    status_path = "/status?" + "q" * 16000
    status_block = lambda i: headers_frames(1 + 2 * i, request_headers("POST", status_path), False)
    attackers = [Attacker("(a) 1 conn x 25 GET /docs, content-length 20000000", port, docs_streams)]
    attackers += [
        Attacker("(b) 26 conns x 100 POST /status?<16,000 B>", port, [(1 + 2 * i, status_block(i)) for i in range(100)])
        for _ in range(26)
    ]
    stop = threading.Event()
    thread = threading.Thread(target=run_attackers, args=(attackers, stop))
    started = time.monotonic()
    thread.start()

    # Each kind in a loop of its own, so that one slow call hides no other kind's.
    kinds = honest_kinds(port, key)
    times = {name: [] for name, _ in kinds}
    slow_since = {}  # when the first call over the goal began, after the attack's start
    failures = {name: {} for name, _ in kinds}
    done = threading.Event()

    def honest(name, call):
        while not done.is_set():
            begin = time.monotonic()
            try:
                status = call()
            except OSError as e:
                status = type(e).__name__
            times[name].append(time.monotonic() - begin)
            if times[name][-1] >= HONEST_GOAL_S:
                slow_since.setdefault(name, begin - started)
            if status != 200:
                failures[name][status] = failures[name].get(status, 0) + 1

    callers = [threading.Thread(target=honest, args=kind) for kind in kinds]
    for c in callers:
        c.start()
    while True:
        now = time.monotonic()
        sent = [t for a in attackers for t in a.sent_at.values()]
        all_ended = all(not a.pending() for a in attackers)
        last_sent = max(sent) if sent else started
        if now - started >= min_seconds and (all_ended or now - last_sent > NEVER_AFTER_S):
            break
        time.sleep(0.1)
    done.set()
    for c in callers:
        c.join()
    stop.set()
    thread.join()

    print(
        "%-36s %6s %10s %10s %8s %9s  %-22s"
        % ("honest call", "calls", "median ms", "worst ms", "goal", "over goal", "first slow one began")
    )
    for name, _ in kinds:
        t = times[name]
        bad = ", ".join("%s x%d" % kv for kv in failures[name].items()) or "-"
        print(
            "%-36s %6d %10.0f %10.0f %8s %9d  %-22s %s"
            % (
                name,
                len(t),
                median(t) * 1000,
                max(t) * 1000,
                "<%.0f ms" % (HONEST_GOAL_S * 1000),
                sum(1 for x in t if x >= HONEST_GOAL_S),
                "%.1f s in" % slow_since[name] if name in slow_since else "-",
                "not 200: " + bad if bad != "-" else "",
            )
        )
    sent = [t for a in attackers for t in a.sent_at.values()]
    if sent:
        print("the attacking HEADERS were all written %.1f s after the first connection" % (max(sent) - started))
    print()
    print(
        "%-52s %7s %7s %9s %8s %8s %13s %6s  %s"
        % ("attacking streams", "streams", "sent", "median s", "worst s", "goal", "open past 60s", "goal", "how ended")
    )
    for group in dict.fromkeys(a.group for a in attackers):
        mine = [a for a in attackers if a.group == group]
        spans, never, hows, sent_count, total = [], 0, {}, 0, 0
        for a in mine:
            for stream in a.streams():
                total += 1
                if stream not in a.sent_at:
                    continue
                sent_count += 1
                end = a.ended_at.get(stream)
                if end is None or end - a.sent_at[stream] > NEVER_AFTER_S:
                    never += 1
                if end is not None:
                    spans.append(end - a.sent_at[stream])
                how = a.how.get(stream, "still open")
                hows[how] = hows.get(how, 0) + 1
        worst = "%.1f" % max(spans) if spans else "-"
        middle = "%.1f" % median(spans) if spans else "-"
        how_text = ", ".join("%s x%d" % kv for kv in sorted(hows.items()))
        print(
            "%-52s %7d %7d %9s %8s %8s %13d %6s  %s"
            % (group, total, sent_count, middle, worst, "<%.0f s" % END_GOAL_S, never, "0", how_text)
        )


if __name__ == "__main__":
    main()
