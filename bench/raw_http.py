"""Clients built by hand for the benchmarks that play hostile or slow callers:
HTTP/1.1 requests and an answer parser, HTTP/2 frames (the preface, SETTINGS,
HEADERS with HPACK literals, DATA within the peer's windows), WebSocket frames,
and what /proc tells about a server process.

A hostile client must do what no library lets it do (leave a stream open for
ever, hold an answer by its window, end its sending side with its request), so
the frames are written here byte by byte. Only what the benchmarks need is
decoded: an answer's :status, its length and how a stream ended.
"""
import base64
import fcntl
import os
import socket
import struct
import termios
import time

ANSWER_LIMIT = 10 * 1024 * 1024
LOOPBACK = "127.0.0.1"


def connect(port, timeout=30.0, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # Set before connecting, so the window the server sees is small too.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((LOOPBACK, port))
    return s


def reset_on_close(s):
    """close() then sends RST instead of FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


# ---------------------------------------------------------------- HTTP/1.1


def http1_request(method, path, headers=(), body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if body or method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def rpc_request(body):
    return http1_request("POST", "/", [("Content-Type", "application/json")], body)


class Http1Answers:
    """Splits what a connection gives into answers (Content-Length or chunked)
    without keeping their bodies: feed() returns the answers it completed, as
    (status, body length, the body's first 512 bytes)."""

    def __init__(self):
        self.buf = b""
        self.head = None  # (status, content length or None for chunked)
        self.body_len = 0
        self.body_start = b""
        self.answers = 0

    def feed(self, data):
        self.buf += data
        done = []
        while True:
            if self.head is None:
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    return done
                lines = self.buf[:end].split(b"\r\n")
                self.buf = self.buf[end + 4 :]
                status = int(lines[0].split()[1])
                length, chunked = 0, False
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    name = name.strip().lower()
                    if name == b"content-length":
                        length = int(value)
                    elif name == b"transfer-encoding" and b"chunked" in value.lower():
                        chunked = True
                self.head = (status, None if chunked else length)
                self.body_len, self.body_start = 0, b""
            status, length = self.head
            if length is not None:
                take = min(len(self.buf), length - self.body_len)
                self._keep(self.buf[:take])
                self.buf = self.buf[take:]
                if self.body_len < length:
                    return done
            else:
                # Chunked: a size line, the chunk, CRLF; size 0 then CRLF ends it.
                line_end = self.buf.find(b"\r\n")
                if line_end < 0:
                    return done
                size = int(self.buf[:line_end].split(b";")[0], 16)
                if len(self.buf) < line_end + 2 + size + 2:
                    return done
                self._keep(self.buf[line_end + 2 : line_end + 2 + size])
                self.buf = self.buf[line_end + 2 + size + 2 :]
                if size:
                    continue
            done.append((status, self.body_len, self.body_start))
            self.head = None
            self.answers += 1

    def _keep(self, piece):
        self.body_len += len(piece)
        if len(self.body_start) < 512:
            self.body_start += piece[: 512 - len(self.body_start)]


def http1_call(port, request, timeout=30.0):
    """One request on a new connection: (status, body length, body start,
    seconds from the request's last byte to the answer's). Raises OSError on
    failure, socket.timeout when no answer came within timeout."""
    s = connect(port, timeout)
    try:
        s.sendall(request)
        sent = time.monotonic()
        answers = Http1Answers()
        deadline = sent + timeout
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            data = s.recv(65536)
            if not data:
                raise ConnectionError("closed before the answer")
            done = answers.feed(data)
            if done:
                status, length, start = done[0]
                return status, length, start, time.monotonic() - sent
    finally:
        s.close()


# ---------------------------------------------------------------- HTTP/2

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20
HEADER_TABLE_SIZE, ENABLE_PUSH, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE = 1, 2, 3, 4, 5
# HPACK's static table holds :status with these values at 8..14.
STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def frame(kind, flags, stream, payload=b""):
    return struct.pack("!I", len(payload))[1:] + struct.pack("!BBI", kind, flags, stream) + payload


def settings(pairs=()):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack("!HI", k, v) for k, v in pairs))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack("!I", increment))


def client_start(window=None):
    """The preface and SETTINGS: no dynamic HPACK table (so every :status the
    server sends can be read without one), no push, and, when given, the
    window the client grants each stream and the connection."""
    pairs = [(HEADER_TABLE_SIZE, 0), (ENABLE_PUSH, 0)]
    if window is not None:
        pairs.append((INITIAL_WINDOW_SIZE, window))
    out = PREFACE + settings(pairs)
    if window is not None and window > 65535:
        out += window_update(0, window - 65535)
    return out


def _hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_block(header_list):
    """Every field a literal without indexing, with a new name, no Huffman."""
    out = b""
    for name, value in header_list:
        name, value = name.encode(), value.encode()
        out += b"\x00" + _hpack_int(len(name), 7, 0) + name + _hpack_int(len(value), 7, 0) + value
    return out


def headers_frames(stream, header_list, end_stream, max_frame=16384):
    """HEADERS, and CONTINUATION frames when the block is larger than a frame."""
    block = hpack_block(header_list)
    pieces = [block[i : i + max_frame] for i in range(0, len(block), max_frame)] or [b""]
    out = b""
    for i, piece in enumerate(pieces):
        flags = END_HEADERS if i == len(pieces) - 1 else 0
        if i == 0:
            out += frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, piece)
        else:
            out += frame(CONTINUATION, flags, stream, piece)
    return out


def request_headers(method, path, extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)] + list(extra)


def _read_hpack_int(block, pos, prefix_bits):
    limit = (1 << prefix_bits) - 1
    value = block[pos] & limit
    pos += 1
    if value < limit:
        return value, pos
    shift = 0
    while True:
        b = block[pos]
        pos += 1
        value += (b & 127) << shift
        shift += 7
        if not b & 128:
            return value, pos


def _huffman_digits(data):
    """The digits a Huffman string of digits holds ('0'-'2' take 5 bits,
    '3'-'9' 6 bits), or None for anything else."""
    bits = "".join(format(b, "08b") for b in data)
    out, i = "", 0
    while len(bits) - i >= 5:
        five = int(bits[i : i + 5], 2)
        if five <= 2:
            out, i = out + str(five), i + 5
            continue
        if len(bits) - i >= 6 and 0x19 <= int(bits[i : i + 6], 2) <= 0x1F:
            out, i = out + str(int(bits[i : i + 6], 2) - 0x19 + 3), i + 6
            continue
        break
    # What is left must be EOS padding: fewer than 8 one bits.
    return out if len(bits) - i < 8 and set(bits[i:]) <= {"1"} else None


def _read_string(block, pos):
    huffman = block[pos] & 0x80
    length, pos = _read_hpack_int(block, pos, 7)
    raw = block[pos : pos + length]
    return (_huffman_digits(raw) if huffman else raw.decode("latin-1")), pos + length


def decode_status(block):
    """The :status of a header block sent with no dynamic table, or None."""
    pos = 0
    while pos < len(block):
        b = block[pos]
        if b & 0x80:
            index, pos = _read_hpack_int(block, pos, 7)
            if index in STATIC_STATUS:
                return STATIC_STATUS[index]
            continue
        if b & 0xE0 == 0x20:  # a table size update
            _, pos = _read_hpack_int(block, pos, 5)
            continue
        index, pos = _read_hpack_int(block, pos, 6 if b & 0x40 else 4)
        name = None
        if index == 0:
            name, pos = _read_string(block, pos)
        value, pos = _read_string(block, pos)
        if index in STATIC_STATUS or name == ":status":
            return int(value) if value and value.isdigit() else None
    return None


class H2Frames:
    """Splits what a connection gives into frames; joins a header block's
    CONTINUATION frames to its HEADERS (flags and stream of the HEADERS)."""

    def __init__(self):
        self.buf = b""
        self.pending = None  # [flags, stream, block] of an unfinished header block

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            kind, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload = self.buf[9 : 9 + length]
            self.buf = self.buf[9 + length :]
            if kind in (HEADERS, DATA) and flags & PADDED:
                payload = payload[1 : len(payload) - payload[0]]
            if kind == HEADERS and flags & PRIORITY_FLAG:
                payload = payload[5:]
            if kind == HEADERS and not flags & END_HEADERS:
                self.pending = [flags, stream, payload]
                continue
            if kind == CONTINUATION and self.pending:
                self.pending[2] += payload
                if flags & END_HEADERS:
                    kind, (flags, stream, payload) = HEADERS, self.pending
                    self.pending = None
                else:
                    continue
            out.append((kind, flags, stream, payload))
        return out


def h2_control_reply(kind, flags, payload):
    """What a well-behaved client answers to the server's SETTINGS and PING."""
    if kind == SETTINGS and not flags & ACK:
        return frame(SETTINGS, ACK, 0)
    if kind == PING and not flags & ACK:
        return frame(PING, ACK, 0, payload)
    return b""


def h2_call(port, method, path, extra=(), timeout=30.0):
    """One request (no body) on a new HTTP/2 connection: (status, body bytes,
    seconds from the request's last byte to the end of its answer)."""
    s = connect(port, timeout)
    try:
        s.sendall(client_start(window=1 << 30) + headers_frames(1, request_headers(method, path, extra), True))
        sent = time.monotonic()
        frames, status, body = H2Frames(), None, 0
        deadline = sent + timeout
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            data = s.recv(65536)
            if not data:
                raise ConnectionError("closed before the answer")
            for kind, flags, stream, payload in frames.feed(data):
                reply = h2_control_reply(kind, flags, payload)
                if reply:
                    s.sendall(reply)
                if kind == GOAWAY or (kind == RST_STREAM and stream == 1):
                    raise ConnectionError("stream ended by %s" % ("GOAWAY" if kind == GOAWAY else "RST_STREAM"))
                if stream != 1:
                    continue
                if kind == HEADERS and status is None:
                    status = decode_status(payload)
                if kind == DATA:
                    body += len(payload)
                if kind in (HEADERS, DATA) and flags & END_STREAM:
                    return status, body, time.monotonic() - sent
    finally:
        s.close()


class H2Sender:
    """A blocking HTTP/2 client connection that sends request bodies within the
    windows the server grants, reading frames only while it waits for window."""

    def __init__(self, port, window=None, rcvbuf=None, timeout=30.0):
        self.s = connect(port, timeout, rcvbuf)
        self.frames = H2Frames()
        self.max_frame = 16384
        self.initial = 65535
        self.conn_window = 65535
        self.windows = {}
        self.statuses = {}
        self.s.sendall(client_start(window))

    def _handle(self, kind, flags, stream, payload):
        reply = h2_control_reply(kind, flags, payload)
        if reply:
            self.s.sendall(reply)
        if kind == SETTINGS and not flags & ACK:
            for i in range(0, len(payload), 6):
                key, value = struct.unpack("!HI", payload[i : i + 6])
                if key == INITIAL_WINDOW_SIZE:
                    for sid in self.windows:
                        self.windows[sid] += value - self.initial
                    self.initial = value
                elif key == MAX_FRAME_SIZE:
                    self.max_frame = value
        elif kind == WINDOW_UPDATE:
            increment = struct.unpack("!I", payload)[0] & 0x7FFFFFFF
            if stream == 0:
                self.conn_window += increment
            elif stream in self.windows:
                self.windows[stream] += increment
        elif kind == HEADERS and stream not in self.statuses:
            self.statuses[stream] = decode_status(payload)
        elif kind in (RST_STREAM, GOAWAY):
            raise ConnectionError("the server ended the stream (%s)" % ("GOAWAY" if kind == GOAWAY else "RST_STREAM"))

    def read_some(self):
        data = self.s.recv(65536)
        if not data:
            raise ConnectionError("closed")
        for f in self.frames.feed(data):
            self._handle(*f)

    def post(self, stream, path, body, content_type="application/json"):
        extra = [("content-type", content_type), ("content-length", str(len(body)))]
        self.windows[stream] = self.initial
        self.s.sendall(headers_frames(stream, request_headers("POST", path, extra), False, self.max_frame))
        sent = 0
        while sent < len(body):
            room = min(self.conn_window, self.windows[stream], self.max_frame, len(body) - sent)
            if room <= 0:
                self.read_some()
                continue
            last = sent + room == len(body)
            self.s.sendall(frame(DATA, END_STREAM if last else 0, stream, body[sent : sent + room]))
            sent += room
            self.conn_window -= room
            self.windows[stream] -= room

    def wait_status(self, stream):
        while stream not in self.statuses:
            self.read_some()
        return self.statuses[stream]


# ---------------------------------------------------------------- WebSocket


def ws_open(port, rcvbuf=None, timeout=30.0):
    s = connect(port, timeout, rcvbuf)
    key = base64.b64encode(os.urandom(16))
    s.sendall(
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        + b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("upgrade refused: closed")
        data += chunk
    if b" 101 " not in data.split(b"\r\n")[0]:
        raise ConnectionError("upgrade refused: %r" % data[:80])
    return s


def ws_text_frame(text):
    """One masked text frame. The mask is random, but one frame may be sent on
    many connections: the server only unmasks it."""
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
    return header + mask + masked


def ws_read_text(s, timeout=60.0):
    """The payload of the server's next text frame (unmasked); other frames
    are skipped. Raises ConnectionError when the connection ends first."""
    deadline = time.monotonic() + timeout
    buf = b""

    def need(n):
        nonlocal buf
        while len(buf) < n:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed before a text frame")
            buf += chunk

    while True:
        need(2)
        opcode, length, header = buf[0] & 0x0F, buf[1] & 0x7F, 2
        if length >= 126:
            extra = 2 if length == 126 else 8
            need(2 + extra)
            length, header = int.from_bytes(buf[2 : 2 + extra], "big"), 2 + extra
        need(header + length)
        payload, buf = buf[header : header + length], buf[header + length :]
        if opcode == 1:
            return payload
        if opcode == 8:
            raise ConnectionError("closed by a close frame")


# ---------------------------------------------------------------- JSON-RPC


def get_block_batch(port, answer_bytes):
    """A batch of vl_getBlock calls whose answer is about answer_bytes long,
    and that answer's expected length."""
    one = b'{"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":[0]}'
    status, length, start, _ = http1_call(port, rpc_request(b"[" + one + b"]"))
    if status != 200 or b'"result"' not in start:
        raise RuntimeError("vl_getBlock answered %d: %r" % (status, start[:200]))
    per_call = length - 1  # in a batch, a comma per call instead of a bracket
    calls = max(1, answer_bytes // per_call)
    return b"[" + b",".join([one] * calls) + b"]", calls * per_call + 1


# ---------------------------------------------------------------- the server process


def proc_status_mib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    """The user and system time the process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def unsent_bytes(s):
    """What the client's side of a connection has not had acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def server_unread_bytes(server_port, s):
    """What the server's side of the connection `s` (a client socket) has
    received and its process has not read yet, or None once it is gone."""
    client_port = s.getsockname()[1]
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == server_port and int(fields[2].split(":")[1], 16) == client_port:
                return int(fields[4].split(":")[1], 16)
    return None


def wait_server_read_all(server_port, s, timeout=60.0):
    """Waits until the server's process has read every byte sent on `s`;
    False when it has not by the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if unsent_bytes(s) == 0 and server_unread_bytes(server_port, s) in (0, None):
            return True
        time.sleep(0.005)
    return False


def socket_inodes(pid):
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def server_sockets_to(pid, port, peer_ports):
    """How many of the process's sockets are the server side of a connection
    from one of peer_ports (whatever their state: CLOSE-WAIT counts)."""
    held = socket_inodes(pid)
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            remote_port = int(fields[2].split(":")[1], 16)
            if local_port == port and remote_port in peer_ports and int(fields[9]) in held:
                count += 1
    return count


# ---------------------------------------------------------------- figures


def median(values):
    v = sorted(values)
    if not v:
        return float("nan")
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2

