#!/usr/bin/env python3
"""Independent peers of the local firmware service, on 127.0.0.1 only. Each command prints one JSON line."""

import hashlib
import json
import resource
import selectors
import socket
import sys
import time


def _connect(port, timeout=10.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def _read_all(s):
    out = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            out += piece
    except (socket.timeout, ConnectionResetError):
        pass
    return out


def _status(answer):
    try:
        return int(answer.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def _content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return -1


def raw(port, hexbytes, half_close=False):
    """Writes the bytes, optionally shuts the sending side, returns what came back until the close."""
    s = _connect(port)
    s.sendall(bytes.fromhex(hexbytes))
    if half_close:
        s.shutdown(socket.SHUT_WR)
    answer = _read_all(s)
    s.close()
    return {"status": _status(answer), "answer": answer.decode("latin-1")}


def abort_mid_body(port):
    """Announces a body, sends part of it and closes."""
    s = _connect(port)
    s.sendall(b"POST /progress HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"{" * 100)
    s.close()
    return {"done": True}


def slow(port, gap_ms, limit_s):
    """Sends a request one byte per gap; reports when the service ended the connection."""
    request = b"POST /progress HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n" + b" " * 4000
    s = _connect(port)
    start = time.monotonic()
    sent = 0
    closed = False
    s.setblocking(False)
    answer = b""
    while time.monotonic() - start < limit_s and sent < len(request):
        try:
            s.send(request[sent:sent + 1])
            sent += 1
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
        except BlockingIOError:
            pass
        try:
            piece = s.recv(65536)
            if not piece:
                closed = True
                break
            answer += piece
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed = True
            break
        time.sleep(gap_ms / 1000.0)
    elapsed = time.monotonic() - start
    s.close()
    return {"closed": closed, "elapsed_ms": int(elapsed * 1000), "sent": sent, "status": _status(answer)}


def idle(port, limit_s):
    """Connects and sends nothing; reports when the service closed."""
    s = _connect(port, timeout=limit_s)
    start = time.monotonic()
    answer = _read_all(s)
    elapsed = time.monotonic() - start
    s.close()
    return {"elapsed_ms": int(elapsed * 1000), "status": _status(answer)}


def flood(port, count, target, limit_s):
    """Opens `count` connections at once, sends one GET on each, and reads every answer until its close."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 100)), hard))
    sel = selectors.DefaultSelector()
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode()
    start = time.monotonic()
    pending = {}
    connect_failed = 0
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", port))
        if rc not in (0, 115):  # EINPROGRESS
            connect_failed += 1
            s.close()
            continue
        pending[s] = {"sent": False, "data": b""}
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
    statuses = {}
    reset = 0
    while pending and time.monotonic() - start < limit_s:
        for key, events in sel.select(timeout=0.5):
            s = key.fileobj
            st = pending[s]
            done = False
            if events & selectors.EVENT_WRITE and not st["sent"]:
                try:
                    s.send(request)
                    st["sent"] = True
                    sel.modify(s, selectors.EVENT_READ)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    reset += 1
                    done = True
            elif events & selectors.EVENT_READ:
                try:
                    piece = s.recv(65536)
                    if piece:
                        st["data"] += piece
                    else:
                        code = _status(st["data"])
                        statuses[code] = statuses.get(code, 0) + 1
                        done = True
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    reset += 1
                    done = True
            if done:
                sel.unregister(s)
                s.close()
                del pending[s]
    unfinished = len(pending)
    for s in list(pending):
        s.close()
    return {"count": count, "connect_failed": connect_failed, "reset": reset, "unfinished": unfinished,
            "statuses": {str(k): v for k, v in statuses.items()},
            "elapsed_ms": int((time.monotonic() - start) * 1000)}


def slowread(port, target, chunk, gap_ms, limit_s):
    """Sends one GET with a small receive buffer and reads the answer `chunk` bytes per gap; reports how the
    stream ended ("eof", "reset" or "timeout") and what the body was."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
    s.settimeout(limit_s)
    s.connect(("127.0.0.1", port))
    start = time.monotonic()
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
    data = bytearray()
    end = "eof"
    while True:
        try:
            piece = s.recv(chunk)
        except ConnectionResetError:
            end = "reset"
            break
        except socket.timeout:
            end = "timeout"
            break
        if not piece:
            break
        data += piece
        time.sleep(gap_ms / 1000.0)
    s.close()
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return {"status": _status(head), "content_length": _content_length(head), "body_bytes": len(body),
            "md5": hashlib.md5(body).hexdigest(), "end": end,
            "elapsed_ms": int((time.monotonic() - start) * 1000)}


def pausedread(port, target, paused_bytes, limit_s):
    """Sends one GET with a small receive buffer, reads the head and `paused_bytes` of the body, prints a
    line, waits for a line on its input, then reads the rest; reports as slowread does."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
    s.settimeout(limit_s)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
    data = bytearray()
    end = "eof"
    paused = False
    while True:
        if not paused and b"\r\n\r\n" in data and len(data) - data.index(b"\r\n\r\n") - 4 >= paused_bytes:
            paused = True
            print(json.dumps({"paused": True}), flush=True)
            sys.stdin.readline()
        try:
            piece = s.recv(65536 if paused else 4096)
        except ConnectionResetError:
            end = "reset"
            break
        except socket.timeout:
            end = "timeout"
            break
        if not piece:
            break
        data += piece
    s.close()
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return {"status": _status(head), "content_length": _content_length(head), "body_bytes": len(body),
            "md5": hashlib.md5(body).hexdigest(), "end": end, "paused": paused}


def downloads(port, count, addresses, target, md5, connect_s, limit_s):
    """Opens `count` connections at once from `addresses` loopback addresses (127.0.0.10 on), waits until
    every one is established (at most `connect_s`), then sends one GET on each and reads every answer until
    its close; counts the answers whose body is whole (its content-length, its MD5 `md5`)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 100)), hard))
    sel = selectors.DefaultSelector()
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode()
    start = time.monotonic()
    state = {}
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind(("127.0.0.%d" % (10 + i % addresses), 0))
        s.connect_ex(("127.0.0.1", port))
        state[s] = {"data": bytearray(), "connected": False}
        sel.register(s, selectors.EVENT_WRITE)
    # Every connection established (the kernel's handshake, accepted or still waiting in the backlog)
    # before any request goes out, so that the first accepted ones hold their places meanwhile.
    connected = 0
    failed = 0
    while connected + failed < count and time.monotonic() - start < connect_s:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            sel.unregister(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                state[s]["connected"] = True
                connected += 1
            else:
                failed += 1
    connected_at_once = connected
    for s, st in state.items():
        if not st["connected"]:
            continue
        try:
            s.sendall(request)
            sel.register(s, selectors.EVENT_READ)
        except OSError:
            st["connected"] = False
    whole = 0
    reset = 0
    other = 0
    pending = sum(1 for st in state.values() if st["connected"])
    while pending and time.monotonic() - start < limit_s:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            st = state[s]
            try:
                piece = s.recv(262144)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                piece = None
                reset += 1
            if piece:
                st["data"] += piece
                continue
            if piece is not None:
                head, _, body = bytes(st["data"]).partition(b"\r\n\r\n")
                if (_status(head) == 200 and _content_length(head) == len(body) and
                        hashlib.md5(body).hexdigest() == md5):
                    whole += 1
                else:
                    other += 1
            sel.unregister(s)
            st["connected"] = False
            pending -= 1
    for s in state:
        s.close()
    return {"count": count, "connected_at_once": connected_at_once, "connect_failed": failed, "whole": whole,
            "reset": reset, "other": other, "unfinished": pending,
            "elapsed_ms": int((time.monotonic() - start) * 1000)}


def main(argv):
    cmd, port = argv[0], int(argv[1])
    if cmd == "raw":
        hexbytes = open(argv[2][1:]).read() if argv[2].startswith("@") else argv[2]
        out = raw(port, hexbytes, len(argv) > 3 and argv[3] == "half")
    elif cmd == "abort":
        out = abort_mid_body(port)
    elif cmd == "slow":
        out = slow(port, int(argv[2]), float(argv[3]))
    elif cmd == "idle":
        out = idle(port, float(argv[2]))
    elif cmd == "slowread":
        out = slowread(port, argv[2], int(argv[3]), int(argv[4]), float(argv[5]))
    elif cmd == "flood":
        out = flood(port, int(argv[2]), argv[3], float(argv[4]))
    elif cmd == "pausedread":
        out = pausedread(port, argv[2], int(argv[3]), float(argv[4]))
    elif cmd == "downloads":
        out = downloads(port, int(argv[2]), int(argv[3]), argv[4], argv[5], float(argv[6]), float(argv[7]))
    else:
        raise SystemExit("unknown command " + cmd)
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
