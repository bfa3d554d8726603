#!/usr/bin/env python3
"""The hub's resident size while the image changes size, over and over: a publisher of a moving
pattern replaced every --period seconds, cycling through a fixed set of sizes, watched all the while
by one MJPEG viewer and one native client asking for the whole image. Buffers kept per size ever
seen would make each cycle's peak higher than the last; a pool of the current size leaves the peaks
flat. Prints the hub's peak and end-of-cycle resident size per cycle.

Run in private namespaces (the server's fixed port and FIFO path):
  scripts/in-private-ns.sh bench/hub_memory/sizes.py --build build [--minutes 10]
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attacks import connect, end_all, http, rss_kib, wait_for  # noqa: E402


def native_client(stop, counts):
    """Asks for the whole image, one reply after another, and reads each."""
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", 2003), timeout=5)
            while not stop.is_set():
                s.sendall(struct.pack("<6i", 0, 0, 4096, 4096, 1, 1))  # clipped to the image
                head = b""
                while len(head) < 4:
                    got = s.recv(4 - len(head))
                    if not got:
                        raise ConnectionError
                    head += got
                left = struct.unpack("<i", head)[0] - 4
                while left > 0:
                    got = s.recv(min(left, 1 << 20))
                    if not got:
                        raise ConnectionError
                    left -= len(got)
                counts[0] += 1
        except (OSError, ConnectionError):
            time.sleep(0.2)  # the device is away between publishers: ask again


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--period", type=float, default=5)
    p.add_argument("--sizes", default="640x480,1920x1080,2048x2048,320x240,1280x720")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    sizes = a.sizes.split(",")
    procs = []
    stop = threading.Event()
    try:
        procs.append(subprocess.Popen([build + "/teskimgnetsrv", "40"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        wait_for("the image server", lambda: os.path.exists("/var/lock/teskimgnetctl"))
        hub_log = "/tmp/hub-sizes.%d.out" % os.getpid()
        hub_out = open(hub_log, "w+")
        hub = subprocess.Popen([build + "/teskimgnet-hub", "--http", "127.0.0.1:8080", "--listen",
                                "127.0.0.1:2003"], stdout=hub_out, stderr=hub_out)
        procs.append(hub)
        wait_for("the hub", lambda: "http" in open(hub_log).read())
        counts = [0]
        threading.Thread(target=native_client, args=(stop, counts), daemon=True).start()
        viewer = connect(0, 8080, http("/stream.mjpg"))
        print("# sizes %s, %g s each, %g minutes; hub VmRSS in MiB" % (a.sizes, a.period, a.minutes))
        print("%5s %8s %8s %9s %9s" % ("cycle", "seconds", "peak", "at end", "replies"))
        t0 = time.monotonic()
        pub = None
        cycle = 0
        while time.monotonic() - t0 < a.minutes * 60:
            cycle += 1
            peak = 0
            for size in sizes:
                if pub:
                    pub.terminate()
                    pub.wait()
                pub = subprocess.Popen([build + "/teskimgnet-publish", "--type", "rgb", "--pattern", size,
                                        "--fps", "25"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                until = time.monotonic() + a.period
                while time.monotonic() < until:
                    try:
                        while viewer.recv(1 << 20):
                            pass
                    except BlockingIOError:
                        pass
                    peak = max(peak, rss_kib(hub.pid))
                    time.sleep(0.1)
            print("%5d %8.0f %8.1f %9.1f %9d" % (cycle, time.monotonic() - t0, peak / 1024,
                                                rss_kib(hub.pid) / 1024, counts[0]), flush=True)
        if pub:
            pub.terminate()
            pub.wait()
        os.unlink(hub_log)
    finally:
        stop.set()
        end_all(procs)


if __name__ == "__main__":
    main()
