#!/usr/bin/python3
"""Memory of teskimgnet-web and the frame rate one browser gets, with and without stalled browsers.

Starts the real server (pause 0), teskimgnet-publish with a moving 1280 x 960 three-plane pattern and
teskimgnet-web, then opens N streams that read nothing (their sockets fill and stay full) beside one
stream that reads everything. Samples teskimgnet-web's resident memory every second and counts the
frames the reading stream gets. A slow browser is meant to cost no more than its last JPEG, to hold up
nobody, and to be dropped once it has taken nothing for 10 seconds.
Runs itself in private namespaces (scripts/in-private-ns.sh), since the server takes the fixed port
and FIFO path; needs root there, like the tests.

    tools/web/bench/stalled_browsers.py [--build build] [--stalled 0,20] [--seconds 20]
"""

from __future__ import annotations

import argparse
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
REQUEST = b"GET /stream.mjpg HTTP/1.1\r\nHost: bench\r\n\r\n"


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def run(build: Path, stalled: int, seconds: float) -> None:
    procs = []
    try:
        procs.append(subprocess.Popen([build / "teskimgnetsrv", "0"], stdout=subprocess.DEVNULL))
        deadline = time.monotonic() + 5
        while not Path("/var/lock/teskimgnetctl").exists():
            if time.monotonic() > deadline:
                sys.exit("the image server did not start")
            time.sleep(0.05)
        pub = subprocess.Popen([build / "teskimgnet-publish", "--type", "2", "--pattern", "1280x960", "--fps", "50"],
                               stdout=subprocess.PIPE, text=True)
        procs.append(pub)
        pub.stdout.readline()
        web = subprocess.Popen([build / "teskimgnet-web", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                               text=True)
        procs.append(web)
        port = int(web.stdout.readline().split("http://127.0.0.1:")[1].split("/")[0])

        sockets = []
        for _ in range(stalled):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(REQUEST)
            sockets.append(s)
        reader = socket.create_connection(("127.0.0.1", port))
        reader.sendall(REQUEST)
        reader.settimeout(5)
        start = time.monotonic()
        frames = 0
        peak = 0
        next_sample = start
        while (now := time.monotonic()) - start < seconds:
            frames += reader.recv(1 << 20).count(b"--teskimgnetframe")
            if now >= next_sample:
                peak = max(peak, rss_kib(web.pid))
                next_sample += 1
        end_rss = rss_kib(web.pid)
        print(f"{stalled:3d} stalled: {frames / seconds:6.1f} frames/s to the reading browser, "
              f"resident memory peak {peak / 1024:6.1f} MiB, {end_rss / 1024:6.1f} MiB at the end")
        for s in sockets + [reader]:
            s.close()
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--stalled", default="0,20", help="comma-separated numbers of stalled browsers")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not args.inside:
        os.execv(str(ROOT / "scripts/in-private-ns.sh"),
                 [str(ROOT / "scripts/in-private-ns.sh"), sys.executable, __file__, "--inside", "--build", args.build,
                  "--stalled", args.stalled, "--seconds", str(args.seconds)])
    for n in (int(v) for v in args.stalled.split(",")):
        run(Path(args.build), n, args.seconds)


if __name__ == "__main__":
    main()
