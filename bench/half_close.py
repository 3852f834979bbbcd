#!/usr/bin/env python3
"""Half-closed HTTP/1.1 connections: one or two requests sent together with
the end of the client's sending side (shutdown(SHUT_WR) in the same segment),
on routes of vl-api and on vl-node's POST /. Prints per route and count
whether every request was answered, with what, and how long after the last
answer the server closed the connection (goal: all answered, closed within
2 s).

  half_close.py API_PORT NODE_PORT API_KEY
"""
import socket
import sys
import time

from raw_http import Http1Answers, http1_request, rpc_request

CLOSE_GOAL_S = 2.0
WAIT_LIMIT_S = 35.0


def half_closed(port, request, count):
    """(answer statuses, seconds from the last answer, or from the shutdown
    when none came, to the server's close, or None when it did not close)."""
    s = socket.create_connection(("127.0.0.1", port))
    try:
        # Corked, the requests and the FIN leave in one segment.
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        s.sendall(request * count)
        s.shutdown(socket.SHUT_WR)
        last = time.monotonic()
        answers, statuses = Http1Answers(), []
        deadline = last + WAIT_LIMIT_S
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                return statuses, time.monotonic() - last, "RST"
            if not data:
                return statuses, time.monotonic() - last, "FIN"
            done = answers.feed(data)
            if done:
                statuses += [status for status, _, _ in done]
                last = time.monotonic()
        return statuses, None, "-"
    finally:
        s.close()


def main():
    api, node, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    keyed = [("x-api-key", key)]
    routes = [("vl-api GET /status", api, http1_request("GET", "/status"))]
    routes.append(("vl-api GET /docs", api, http1_request("GET", "/docs")))
    for path in ("/validators", "/network/peers", "/blocks/count", "/blocks/genesis", "/blocks/latest", "/audit"):
        routes.append(("vl-api GET %s, key" % path, api, http1_request("GET", path, keyed)))
    for method, params in (("get_block_count", ""), ("vl_getBlock", ',"params":[0]')):
        call = '{"jsonrpc":"2.0","id":1,"method":"%s"%s}' % (method, params)
        routes.append(("vl-node POST / %s" % method, node, rpc_request(call.encode())))

    head = ("route", "sent", "answered", "statuses", "closed after", "goal", "close")
    print("%-36s %4s %9s %-12s %12s %8s %6s" % head)
    for name, port, request in routes:
        for count in (1, 2):
            statuses, close_s, how = half_closed(port, request, count)
            closed = "%.0f ms" % (close_s * 1000) if close_s is not None else "> %.0f s" % WAIT_LIMIT_S
            print(
                "%-36s %4d %5d/%-3d %-12s %12s %8s %6s"
                % (
                    name,
                    count,
                    len(statuses),
                    count,
                    ",".join(map(str, statuses)) or "-",
                    closed,
                    "<%.0f ms" % (CLOSE_GOAL_S * 1000),
                    how,
                )
            )


if __name__ == "__main__":
    main()
