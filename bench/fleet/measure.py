#!/usr/bin/python3
"""What bench/fleet/run.sh measures, from beside the hub (run in the hub's namespace). Plain Debian
python3: sockets, zlib, json.

Devices are named dev1..devN and device K publishes picture K (picture.py). URLs are those of the
hub: BASE/devices.json, BASE/d/NAME/stream.mjpg, BASE/d/NAME/snapshot.png. With --standin the device
K is instead a teskimgnet-web on 127.0.0.1:(8100+K) (the bridge without pipelining, for comparison):
its /stream.mjpg, /snapshot.png and /status.

  measure.py [--standin] --base URL COMMAND ...
    snapshots N TIMEOUT          every device's PNG snapshot spells its own number (retried until TIMEOUT)
    listed N TIMEOUT             devices.json lists N devices
    fps SECONDS K...             frames per second of each device, one stream each, all at once (JSON)
    hold K...                    keep one stream of each device open until killed (the wall's interest)
    state K STATE TIMEOUT [STABLE]  seconds until device K's state is STATE (up or away) and stays so
                                 STABLE seconds
    load VIEWERS SECONDS PID K...  VIEWERS streams of each device at once; the hub's CPU and memory (JSON)
    sample SECONDS PID           the hub's CPU and memory over SECONDS (JSON)
"""
import json
import os
import selectors
import socket
import struct
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import picture  # noqa: E402

BASE = "http://127.0.0.1:8080/"
STANDIN = False


def url(k, path):
    if STANDIN:
        return "http://127.0.0.1:%d/%s" % (8100 + k, path)
    return "%sd/dev%d/%s" % (BASE, k, path)


def get(u, timeout=10):
    with urllib.request.urlopen(u, timeout=timeout) as r:
        return r.status, r.read()


# ---- PNG, enough for the hub's snapshots (8-bit grey or RGB, no interlace) ------------------------

def png_decode(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, hdr = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            hdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    w, h, depth, ctype, _, _, interlace = hdr
    assert depth == 8 and ctype in (0, 2) and not interlace, "PNG kind %s" % (hdr,)
    bpp = 3 if ctype == 2 else 1
    raw, stride, rows, prev = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, bpp, rows


def number_in(data):
    """The number the picture's cells spell, or None when it is no device picture."""
    w, h, bpp, rows = png_decode(data)
    if (w, h) != (picture.W, picture.H):
        return None
    y = (picture.CELL_TOP + picture.H) // 2
    n = 0
    for b in range(8):
        x = b * picture.CELL_W + picture.CELL_W // 2
        px = rows[y][x * bpp:(x + 1) * bpp]
        n = n * 2 + (1 if sum(px) / len(px) > 128 else 0)
    return n


def cmd_snapshots(count, timeout):
    deadline = time.monotonic() + timeout
    pending = set(range(1, count + 1))
    last = {}
    while pending and time.monotonic() < deadline:
        for k in sorted(pending):
            try:
                status, body = get(url(k, "snapshot.png"), timeout=5)
                last[k] = number_in(body) if status == 200 else "HTTP %d" % status
            except (OSError, AssertionError) as e:
                last[k] = str(e)
            if last[k] == k:
                pending.discard(k)
        if pending:
            time.sleep(0.5)
    for k in sorted(pending):
        print("dev%d: snapshot shows %r, not its picture %d" % (k, last.get(k), k), file=sys.stderr)
    print("snapshots: %d of %d devices show their own picture" % (count - len(pending), count))
    return 1 if pending else 0


def devices():
    status, body = get(BASE + "devices.json", timeout=5)
    return json.loads(body)["devices"]


def state_of(k):
    if STANDIN:
        _, body = get("http://127.0.0.1:%d/status" % (8100 + k), timeout=2)
        return "up" if json.loads(body)["upstream"] == "up" else "away"
    for d in devices():
        if d["name"] == "dev%d" % k:
            return d["state"]
    return "missing"


def cmd_listed(count, timeout):
    deadline = time.monotonic() + timeout
    names = []
    while time.monotonic() < deadline:
        try:
            names = [d["name"] for d in devices()]
            if sorted(names) == sorted("dev%d" % k for k in range(1, count + 1)):
                print("devices.json: lists all %d devices" % count)
                return 0
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.25)
    print("devices.json lists %r, not dev1..dev%d" % (names, count), file=sys.stderr)
    return 1


def cmd_state(k, want, timeout, stable=0.0):
    """Seconds until device K's state is `want` and stays so for `stable` seconds (a connection that
    is taken and lost again at once is no return)."""
    began = time.monotonic()
    since = None
    while time.monotonic() - began < timeout + stable:
        try:
            now_state = state_of(k)
        except (OSError, ValueError):
            now_state = None
        now = time.monotonic()
        if now_state == want:
            since = now if since is None else since
            if now - since >= stable:
                print("%.2f" % (since - began))
                return 0
        else:
            since = None
        time.sleep(0.1)
    print("dev%d not %s within %d s" % (k, want, timeout), file=sys.stderr)
    print("inf")
    return 1


# ---- MJPEG streams ---------------------------------------------------------------------------------

OPENED = [0]


def open_stream(k):
    """A socket reading the device's stream at step 2 (the request written, the reply not yet read).
    Each from an address of its own in 127.0.0.0/8 when the hub is local, so that the hub's limit of
    connections per address does not cap the viewers."""
    u = urllib.parse.urlsplit(url(k, "stream.mjpg?step=2"))
    OPENED[0] += 1
    n = OPENED[0]
    src = ("127.2.%d.%d" % (n // 250, 1 + n % 250), 0) if u.hostname.startswith("127.") else None
    s = socket.create_connection((u.hostname, u.port or 80), timeout=10, source_address=src)
    s.sendall(("GET %s?%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (u.path, u.query, u.netloc)).encode())
    return s


class PartCounter:
    """Counts a stream's parts and the distinct X-Frame numbers among them."""

    def __init__(self):
        self.buf = b""
        self.frames = set()
        self.parts = 0
        self.closed = False

    def feed(self, data):
        self.buf += data
        while True:
            i = self.buf.find(b"Content-Length:")
            if i < 0 or self.buf.find(b"\r\n\r\n", i) < 0:
                self.buf = self.buf[-4096:] if i < 0 else self.buf
                return
            end = self.buf.find(b"\r\n\r\n", i)
            head = self.buf[max(0, i - 200):end].decode("latin-1")
            length = int(head.split("Content-Length:")[1].split("\r\n")[0])
            if len(self.buf) < end + 4 + length:
                return
            for line in head.split("\r\n"):
                if line.lower().startswith("x-frame:"):
                    self.frames.add(line.split(":", 1)[1].strip())
            self.parts += 1
            self.buf = self.buf[end + 4 + length:]

    def count(self):
        return len(self.frames) if self.frames else self.parts


def read_streams(socks, seconds, counters=None, warmup=1.0):
    """Reads every socket for warmup + seconds; counts parts only after the warm-up. Returns counters."""
    sel = selectors.DefaultSelector()
    counters = counters if counters is not None else {}
    for key, s in socks.items():
        if s.fileno() < 0:
            continue
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, key)
        counters.setdefault(key, PartCounter())
    start = time.monotonic()
    counting = False
    while True:
        now = time.monotonic()
        if not counting and now - start >= warmup:
            counting = True
            for c in counters.values():
                c.frames.clear()
                c.parts = 0
        if now - start >= warmup + seconds:
            break
        for key, _ in sel.select(timeout=0.2):
            try:
                data = key.fileobj.recv(1 << 20)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                counters[key.data].closed = True
                continue
            counters[key.data].feed(data)
    sel.close()
    return counters


def cmd_fps(seconds, ks):
    socks = {k: open_stream(k) for k in ks}
    counters = read_streams(socks, seconds)
    for s in socks.values():
        s.close()
    print(json.dumps({"dev%d" % k: round(counters[k].count() / seconds, 2) for k in ks}))
    return 0


def cmd_hold(ks):
    socks, counters = {}, {}
    while True:
        for k in ks:
            if k not in socks or counters.get(k) is not None and counters[k].closed:
                try:
                    socks[k] = open_stream(k)
                    counters.pop(k, None)
                except OSError:
                    socks.pop(k, None)
        read_streams({k: s for k, s in socks.items()}, 1.0, counters, warmup=0)


# ---- the hub's cost ------------------------------------------------------------------------------

def proc_sample(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    rss = hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return time.monotonic(), ticks / os.sysconf("SC_CLK_TCK"), rss, hwm


def cmd_load(viewers, seconds, pid, ks):
    idle = proc_sample(pid)
    socks = {}
    for k in ks:
        for v in range(viewers):
            socks[(k, v)] = open_stream(k)
    t0, cpu0, _, _ = proc_sample(pid)
    samples = []
    stop = threading.Event()

    def sampler():
        while not stop.wait(1.0):
            samples.append(proc_sample(pid))

    th = threading.Thread(target=sampler, daemon=True)
    th.start()
    counters = read_streams(socks, seconds, warmup=2.0)
    stop.set()
    th.join()
    t1, cpu1, rss, hwm = proc_sample(pid)
    for s in socks.values():
        s.close()
    per_device = {}
    for (k, _), c in counters.items():
        per_device.setdefault(k, []).append(c.count() / seconds)
    worst = min(min(v) for v in per_device.values())
    mean = sum(sum(v) for v in per_device.values()) / len(counters)
    print(json.dumps({"streams": len(socks), "cpu_percent": round(100 * (cpu1 - cpu0) / (t1 - t0), 1),
                      "rss_mib": round(rss / 1024, 1), "peak_rss_mib": round(hwm / 1024, 1),
                      "idle_rss_mib": round(idle[2] / 1024, 1),
                      "rss_max_during_mib": round(max([s[2] for s in samples] + [rss]) / 1024, 1),
                      "viewer_fps_mean": round(mean, 2), "viewer_fps_worst": round(worst, 2)}))
    return 0


def cmd_sample(seconds, pid):
    """The hub's CPU share and memory over the next SECONDS (while something else loads it)."""
    t0, cpu0, _, _ = proc_sample(pid)
    peak = 0
    end = t0 + seconds
    while time.monotonic() < end:
        time.sleep(1.0)
        peak = max(peak, proc_sample(pid)[2])
    t1, cpu1, rss, _ = proc_sample(pid)
    print(json.dumps({"cpu_percent": round(100 * (cpu1 - cpu0) / (t1 - t0), 1), "rss_mib": round(rss / 1024, 1),
                      "rss_max_during_mib": round(max(peak, rss) / 1024, 1)}))
    return 0


def main(argv):
    global BASE, STANDIN
    args = argv[1:]
    while args and args[0].startswith("--"):
        if args[0] == "--standin":
            STANDIN = True
            args = args[1:]
        elif args[0] == "--base":
            BASE = args[1].rstrip("/") + "/"
            args = args[2:]
        else:
            break
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, rest = args[0], args[1:]
    if cmd == "snapshots":
        return cmd_snapshots(int(rest[0]), float(rest[1]))
    if cmd == "listed":
        return cmd_listed(int(rest[0]), float(rest[1]))
    if cmd == "fps":
        return cmd_fps(float(rest[0]), [int(k) for k in rest[1:]])
    if cmd == "hold":
        return cmd_hold([int(k) for k in rest])
    if cmd == "state":
        return cmd_state(int(rest[0]), rest[1], float(rest[2]), float(rest[3]) if len(rest) > 3 else 0.0)
    if cmd == "sample":
        return cmd_sample(float(rest[0]), int(rest[1]))
    if cmd == "load":
        return cmd_load(int(rest[0]), float(rest[1]), int(rest[2]), [int(k) for k in rest[3:]])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
