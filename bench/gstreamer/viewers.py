#!/usr/bin/env python3
"""MJPEG viewers for bench/gstreamer/run.sh: N sockets reading a multipart stream as fast as they can
(or at a given rate), spread over a few processes and, for the hub, over source addresses of
127.0.0.0/8 (the hub limits connections per address). Prints one JSON line: parts and bytes
received in the measured seconds, and the age of the frames a slow viewer got where the stream says
(X-Frame-Time).

  viewers.py --port P [--http PATH] --viewers N --seconds S [--warmup W] [--procs K]
  viewers.py --port P --http PATH --viewers 1 --slow BYTES_PER_SECOND --seconds S
"""
import argparse
import json
import os
import selectors
import socket
import time

MARK = b"Content-Type: image/jpeg"


def open_viewer(port, path, k):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if path:
        s.bind(("127.4.%d.%d" % (k // 250, 1 + k % 250), 0))
    s.connect(("127.0.0.1", port))
    if path:
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
    s.setblocking(False)
    return s


def run(a, first, count, out):
    sel = selectors.DefaultSelector()
    socks = [open_viewer(a.port, a.http, first + i) for i in range(count)]
    tails = {}
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
        tails[s] = b""
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    start = time.monotonic() + a.warmup
    until = start + a.seconds
    parts = nbytes = 0
    while True:
        now = time.monotonic()
        if now >= until:
            break
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                n = s.recv_into(view)
            except BlockingIOError:
                continue
            if n <= 0:
                sel.unregister(s)
                continue
            if time.monotonic() >= start:
                # Parts are counted by their header line; a header split across reads is kept whole
                # by the tail of the last read.
                chunk = tails[s] + bytes(view[:n])
                parts += chunk.count(MARK)
                nbytes += n
                tails[s] = chunk[-(len(MARK) - 1):]
    os.write(out, (json.dumps({"parts": parts, "bytes": nbytes}) + "\n").encode())


def slow(a):
    """One viewer reading a.slow bytes a second; the ages of the frames it got (X-Frame-Time)."""
    s = open_viewer(a.port, a.http, 999)
    s.setblocking(True)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, b"\x01\x00\x00\x00\x00\x00\x00\x00" + bytes(8))
    start = time.monotonic() + a.warmup
    until = start + a.seconds
    ages, data, step = [], b"", 4096
    t = time.monotonic()
    while time.monotonic() < until:
        data += s.recv(step)
        while True:
            i = data.find(b"X-Frame-Time: ")
            j = data.find(b"\r\n", i) if i >= 0 else -1
            if j < 0:
                break
            if time.monotonic() >= start:
                ages.append(time.time() * 1000 - int(data[i + 14:j]))
            data = data[j:]
        data = data[-64:]
        t += step / a.slow
        time.sleep(max(0, t - time.monotonic()))
    ages.sort()
    print(json.dumps({"frames": len(ages), "median_ms": round(ages[len(ages) // 2]) if ages else None,
                      "worst_ms": round(ages[-1]) if ages else None}))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--http", default="")
    p.add_argument("--viewers", type=int, required=True)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--warmup", type=float, default=1)
    p.add_argument("--procs", type=int, default=4)
    p.add_argument("--slow", type=float, default=0, help="one viewer reading this many bytes a second")
    a = p.parse_args()
    if a.slow > 0:
        slow(a)
        return
    procs = max(1, min(a.procs, a.viewers))
    r, w = os.pipe()
    pids = []
    for i in range(procs):
        first = a.viewers * i // procs
        count = a.viewers * (i + 1) // procs - first
        pid = os.fork()
        if pid == 0:
            os.close(r)
            run(a, first, count, w)
            os._exit(0)
        pids.append(pid)
    os.close(w)
    for pid in pids:
        os.waitpid(pid, 0)
    total = {"parts": 0, "bytes": 0}
    with os.fdopen(r) as f:
        for line in f:
            d = json.loads(line)
            for k in total:
                total[k] += d[k]
    print(json.dumps(total))


if __name__ == "__main__":
    main()
