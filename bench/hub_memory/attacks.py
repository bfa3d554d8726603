#!/usr/bin/env python3
"""The hub's memory under the attacks that once took it to gigabytes, at their first scale: a 2048 x
2048 colour image, 1000 readers of distinct quality=100 streams, 1000 of distinct PNG snapshots, 600
of distinct frame.bin bodies, all reading nothing, and 600 native clients of distinct windows of
about 1 MB that never read. Each attack holds for --hold seconds, then its sockets close and the hub
gets --rest seconds to give the memory back. The hub's resident size is sampled every 0.2 s.

Prints a table per attack (idle, worst, after; the answers the HTTP attackers got), writes every
sample to --csv, and draws the resident size over time as text (--plot).

Run in private namespaces (the server's fixed port and FIFO path):
  scripts/in-private-ns.sh bench/hub_memory/attacks.py --build build [--max-memory 256]
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

SIZE = 2048


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_for(what, check, seconds=20):
    until = time.monotonic() + seconds
    while not check():
        if time.monotonic() > until:
            sys.exit("timed out waiting for " + what)
        time.sleep(0.1)


def end_all(procs):
    """Ends what a run started, the last started first (the hub before its server)."""
    for pr in reversed(procs):
        pr.terminate()
    for pr in procs:
        pr.wait()


def address(i):
    # Spread over 127.0.0.0/8, so that --max-per-address does not cap the attack.
    return "127.2.%d.%d" % (i // 200, 1 + i % 200)


def connect(i, port, payload):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a reader that takes nothing
    s.bind((address(i), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(payload)
    s.setblocking(False)
    return s


def http(target):
    return ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % target).encode()


ATTACKS = [
    ("streams q=100", 1000, lambda i: http("/stream.mjpg?quality=100&window=0,0,%d,%d" % (SIZE - i, SIZE))),
    ("snapshot.png", 1000, lambda i: http("/snapshot.png?window=0,0,%d,%d" % (SIZE - i, SIZE))),
    ("frame.bin", 600, lambda i: http("/frame.bin?window=0,0,%d,%d" % (SIZE - i, SIZE))),
    # 24 little-endian int32: x0 y0 dx dy incrx incry; 3 bytes a pixel, about 1 MB a reply.
    ("native", 600, lambda i: struct.pack("<6i", 0, 0, SIZE - i, 170, 1, 1)),
]


def status_of(s):
    try:
        head = s.recv(64, socket.MSG_PEEK)
    except BlockingIOError:
        return "none yet"
    if head.startswith(b"HTTP/1.1 "):
        return head[9:12].decode()
    return "native reply" if head else "closed"


def plot(samples, mib_bound, width=100, height=16):
    """Text plot of the resident size (MiB) over time, one column per slice of the run."""
    t_end = samples[-1][0]
    top = max(max(s[2] for s in samples) / 1024, mib_bound) * 1.05
    cols = [0.0] * width
    marks = [" "] * width
    for t, name, kib, phase in samples:
        c = min(width - 1, int(t / t_end * (width - 1)))
        cols[c] = max(cols[c], kib / 1024)
    names = {}
    for t, name, kib, phase in samples:
        if phase == "attack" and name not in names:
            names[name] = min(width - 1, int(t / t_end * (width - 1)))
    for i, (name, c) in enumerate(names.items()):
        marks[c] = str(i + 1)
    rows = []
    bound_row = int(mib_bound / top * height)
    for r in range(height, 0, -1):
        line = "".join("#" if v / top * height >= r - 0.5 else ("-" if r == bound_row else " ") for v in cols)
        rows.append("%7.0f |%s" % (top * r / height, line))
    rows.append("    MiB +" + "-" * width)
    rows.append("attack   " + "".join(marks) + "   (%.0f s in all; - the --max-memory line)" % t_end)
    rows += ["  %d %s" % (i + 1, n) for i, n in enumerate(names)]
    return "\n".join(rows)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--max-memory", type=int, default=256)
    p.add_argument("--hold", type=float, default=8)
    p.add_argument("--rest", type=float, default=10)
    p.add_argument("--csv")
    p.add_argument("--plot", action="store_true")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp()
    procs = []
    try:
        procs.append(subprocess.Popen([build + "/teskimgnetsrv", "40"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        wait_for("the image server", lambda: os.path.exists("/var/lock/teskimgnetctl"))
        pub_out = open(work + "/pub.out", "w+")
        procs.append(subprocess.Popen([build + "/teskimgnet-publish", "--type", "rgb", "--pattern",
                                       "%dx%d" % (SIZE, SIZE), "--fps", "10"], stdout=pub_out, stderr=pub_out))
        wait_for("the publisher", lambda: "published" in open(work + "/pub.out").read())
        hub_out = open(work + "/hub.out", "w+")
        hub = subprocess.Popen([build + "/teskimgnet-hub", "--http", "127.0.0.1:8080", "--listen",
                                "127.0.0.1:2003", "--max-memory", str(a.max_memory)], stdout=hub_out,
                               stderr=hub_out)
        procs.append(hub)
        wait_for("the hub", lambda: "http" in open(work + "/hub.out").read())
        # One viewer watches throughout, so that the device is fetched and its frames are the idle size.
        viewer = connect(9999, 8080, http("/stream.mjpg?step=8"))
        drained = [0]

        def drain():
            try:
                while True:
                    n = len(viewer.recv(1 << 16))
                    if not n:
                        break
                    drained[0] += n
            except BlockingIOError:
                pass

        t0 = time.monotonic()
        samples = []

        def sample_for(seconds, name, phase):
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                drain()
                samples.append((time.monotonic() - t0, name, rss_kib(hub.pid), phase))
                time.sleep(0.2)

        sample_for(3, "idle", "idle")
        idle = samples[-1][2]
        print("# %dx%d rgb at 10 frames a second, --max-memory %d MiB; idle %d MiB resident (one viewer)"
              % (SIZE, SIZE, a.max_memory, idle // 1024))
        print("%-14s %7s %10s %10s %10s  %s" % ("attack", "clients", "idle MiB", "worst MiB", "after MiB", "answers"))
        for name, n, payload in ATTACKS:
            before = samples[-1][2]
            port = 2003 if name == "native" else 8080
            socks = [connect(i, port, payload(i)) for i in range(n)]
            sample_for(a.hold, name, "attack")
            worst = max(s[2] for s in samples if s[1] == name)
            answers = {}
            for s in socks:
                st = status_of(s)
                answers[st] = answers.get(st, 0) + 1
            for s in socks:
                s.close()
            sample_for(a.rest, name, "after")
            print("%-14s %7d %10.1f %10.1f %10.1f  %s" % (name, n, before / 1024, worst / 1024,
                  samples[-1][2] / 1024, ", ".join("%s: %d" % kv for kv in sorted(answers.items()))))
        print("# the watching viewer read %.1f MiB in all" % (drained[0] / 1048576))
        if a.csv:
            with open(a.csv, "w") as f:
                f.write("seconds,attack,phase,rss_kib\n")
                for t, name, kib, phase in samples:
                    f.write("%.2f,%s,%s,%d\n" % (t, name, phase, kib))
        if a.plot:
            print(plot(samples, a.max_memory))
    finally:
        end_all(procs)


if __name__ == "__main__":
    main()
