#!/usr/bin/python3
"""Replies per second of a Python grab loop against the C++ teskimgnet-grab, on the same server.

Starts the real server (pause 0) in a private namespace, publishes a 640 x 480 three-plane image with
SharedImage, then takes turns: teskimgnet-grab -n N --stats on the whole image, and a Python loop of
N Client.grab calls on the same window over one connection. Prints the median of each, and the
median of the ratios of the runs side by side. The server runs on one CPU and both clients on
another, so they meet the same scheduling (on a shared machine other work still shows in the runs).
Needs root (for the namespace), like the tests.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/grab_rate.py [--count N] [--rounds R]
                                                                      [--cpus SERVER,CLIENT | --cpus none]
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402

from harness import Server, isolate, server_binary  # noqa: E402
from teskimgnet import Client, SharedImage  # noqa: E402

WINDOW = (0, 0, 640, 480)


def cpp_rate(grab: str, count: int, out: str) -> float:
    res = subprocess.run([grab, "-w", ",".join(map(str, WINDOW)), "-n", str(count), "--stats", "-o", out],
                         capture_output=True, text=True, check=True)
    m = re.search(r"([\d.]+) replies/s", res.stderr)
    if not m:
        raise RuntimeError(f"no rate in teskimgnet-grab's output: {res.stderr!r}")
    return float(m.group(1))


def python_rate(count: int) -> float:
    with Client() as c:
        c.probe()
        t0 = time.perf_counter()
        for _ in range(count):
            frame = c.grab(WINDOW)
        elapsed = time.perf_counter() - t0
    assert frame.shape == (3, 480, 640)
    return count / elapsed


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=2000, help="replies per run (default 2000)")
    ap.add_argument("--rounds", type=int, default=7, help="runs of each (default 7)")
    ap.add_argument("--cpus", default=None,
                    help="CPUs for the server and the clients (default: the last two this process may use; "
                         "none: no pinning)")
    args = ap.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    if args.cpus == "none" or (args.cpus is None and len(allowed) < 2):
        cpus = None
    else:
        cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else allowed[-2:]

    isolate()
    grab = os.path.join(os.path.dirname(server_binary()), "teskimgnet-grab")
    srv = Server()
    srv.start()
    if cpus:
        os.sched_setaffinity(srv.proc.pid, {cpus[0]})
        os.sched_setaffinity(0, {cpus[1]})   # teskimgnet-grab inherits it
    try:
        with SharedImage("/teskimgnet-bench", 2, 640, 480) as img, tempfile.TemporaryDirectory() as tmp:
            rng = np.random.default_rng(0)
            for p in img.planes:
                p[:] = rng.integers(0, 256, p.shape, dtype=np.uint8)
            img.announce()
            out = os.path.join(tmp, "last.raw")
            cpp, py = [], []
            for _ in range(args.rounds):
                cpp.append(cpp_rate(grab, args.count, out))
                py.append(python_rate(args.count))
        c, p = statistics.median(cpp), statistics.median(py)
        ratio = statistics.median(b / a for a, b in zip(cpp, py))
        pinned = f"server on CPU {cpus[0]}, clients on CPU {cpus[1]}" if cpus else "not pinned"
        print(f"640x480, 3 planes, {args.count} replies x {args.rounds} rounds, server pause 0 ms, {pinned}")
        print(f"teskimgnet-grab  {c:8.1f} replies/s  (runs: {', '.join(f'{r:.0f}' for r in cpp)})")
        print(f"Python Client    {p:8.1f} replies/s  (runs: {', '.join(f'{r:.0f}' for r in py)})")
        print(f"ratio            {ratio:8.3f}  (median of the rounds' ratios)")
        return 0 if ratio >= 0.9 else 1
    finally:
        srv.stop()


if __name__ == "__main__":
    sys.exit(main())
