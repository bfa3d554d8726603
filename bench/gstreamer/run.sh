#!/bin/sh
# The hub's MJPEG streams side by side with a GStreamer pipeline serving the same picture the same
# way (jpegenc quality=80 ! multipartmux ! tcpserversink, libjpeg-turbo, 4:2:0, fast DCT) in one run:
# per row of viewers, each side's CPU per viewer per frame delivered, frames a second per viewer,
# JPEG size and resident memory; then one slow viewer's frame age on the hub. The server runs at
# pause 40 (25 frames a second); GStreamer repeats the picture at 25 frames a second (imagefreeze).
# GStreamer converts to I420 in full range with BT.601's matrix, the JPEG file's own colour space,
# which the hub's encoder uses too: videoconvert's default (studio range, 16 to 235) would give it a
# picture of less contrast and a JPEG a fifth smaller, cheaper to send. The hub's side counts the
# hub's CPU and the server's (the hub fetches every frame from it); neither counts the viewers'.
#
#   bench/gstreamer/run.sh [--size 640x480] [--viewers 1,50,200] [--seconds 5] [--build build]
#
# Needs Debian's gstreamer1.0-tools and gstreamer1.0-plugins-good (installed when missing) and the
# hub built. Runs in private namespaces (the server's fixed port and FIFO path).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
size=640x480 viewers=1,50,200 seconds=5 build="$top/build"
while [ $# -gt 0 ]; do
    case "$1" in
    --size) size=$2; shift 2 ;;
    --viewers) viewers=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --inside) shift; break ;;
    *) echo "usage: $0 [--size WxH] [--viewers N,N] [--seconds S] [--build DIR]" >&2; exit 2 ;;
    esac
done
if [ "${BENCH_GST_INSIDE:-}" != 1 ]; then
    command -v gst-launch-1.0 >/dev/null || "$top/scripts/apt-ensure.sh" gstreamer1.0-tools gstreamer1.0-plugins-good
    export BENCH_GST_INSIDE=1
    exec "$top/scripts/in-private-ns.sh" "$0" --size "$size" --viewers "$viewers" --seconds "$seconds" --build "$build"
fi

work=$(mktemp -d)
pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM
w=${size%x*} h=${size#*x}
# A picture with gradients and detail, so that its JPEG is of a camera's size, not a flat field's.
python3 - "$w" "$h" "$work/pic.ppm" <<'PY'
import sys
w, h, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rows = bytearray()
for y in range(h):
    for x in range(w):
        rows += bytes(((x * 255 // w), (y * 255 // h), ((x ^ y) * 7) & 255))
open(path, "wb").write(b"P6\n%d %d\n255\n" % (w, h) + rows)
# The same pixels as PNG for GStreamer (pngdec is in plugins-good, a PNM reader is not).
import struct, zlib
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
raw = b"".join(b"\0" + bytes(rows[y * 3 * w:(y + 1) * 3 * w]) for y in range(h))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
open(path[:-4] + ".png", "wb").write(png)
PY
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
wait_for() { i=0; until eval "$1"; do i=$((i + 1)); [ $i -lt 100 ] || { echo "timed out: $1" >&2; exit 1; }; sleep 0.1; done; }

"$build/teskimgnetsrv" 40 >/dev/null 2>&1 & srv=$!; pids="$pids $srv"
wait_for '[ -p /var/lock/teskimgnetctl ]'
"$build/teskimgnet-publish" --name /benchgst "$work/pic.ppm" >"$work/pub.out" 2>&1 & pids="$pids $!"
wait_for 'grep -q published "$work/pub.out"'
"$build/teskimgnet-hub" --http 127.0.0.1:8080 --listen 127.0.0.1:2003 >"$work/hub.out" 2>&1 & hub=$!; pids="$pids $hub"
gst-launch-1.0 -q filesrc location="$work/pic.png" ! pngdec ! imagefreeze ! "video/x-raw,framerate=25/1" ! \
    videoconvert ! "video/x-raw,format=I420,colorimetry=1:4:0:0" ! jpegenc quality=80 idct-method=ifast ! \
    multipartmux boundary=teskimgnetframe ! tcpserversink host=127.0.0.1 port=8081 >"$work/gst.out" 2>&1 & gst=$!
sleep 1; kill -0 $gst 2>/dev/null || { echo "GStreamer did not start:" >&2; cat "$work/gst.out" >&2; exit 1; }
pids="$pids $gst"
wait_for 'grep -q http "$work/hub.out"'
sleep 1
hz=$(getconf CLK_TCK)
echo "# $size, pause 40 (25 frames a second), $seconds s a row; cpu: hub+server or GStreamer, us per viewer per frame"
printf '%-9s %7s %9s %9s %9s %9s %9s %9s %9s %9s\n' side viewers "fps/view" "us/v/f" "cpu%" "jpeg KB" "rss KiB" "srv cpu%" "" ""
for n in $(echo "$viewers" | tr , ' '); do
    for side in hub gst; do
        if [ $side = hub ]; then pid=$hub port=8080 path=/stream.mjpg; else pid=$gst port=8081 path=; fi
        c0=$(cpu $pid); s0=$(cpu $srv); t0=$(date +%s.%N)
        out=$(python3 "$here/viewers.py" --port $port ${path:+--http $path} --viewers "$n" --seconds "$seconds" --warmup 1)
        c1=$(cpu $pid); s1=$(cpu $srv); t1=$(date +%s.%N)
        python3 - "$side" "$n" "$out" "$c0" "$c1" "$s0" "$s1" "$t0" "$t1" "$hz" "$seconds" "$(rss $pid)" <<'PY'
import json, sys
side, n, out, c0, c1, s0, s1, t0, t1, hz, secs, rss = sys.argv[1:]
d = json.loads(out)
n, hz, secs = int(n), float(hz), float(secs)
cpu = (float(c1) - float(c0)) / hz
srv = (float(s1) - float(s0)) / hz if side == "hub" else 0.0
wall = float(t1) - float(t0)
parts = d["parts"]
us = 1e6 * (cpu + srv) * (secs / wall) / parts if parts else float("nan")
print("%-9s %7d %9.1f %9.1f %9.1f %9.1f %9s %9.1f" % (side, n, parts / n / secs, us, 100 * cpu / wall,
      d["bytes"] / parts / 1024 if parts else 0, rss, 100 * srv / wall))
PY
    done
done
echo "# one viewer reading a tenth of the stream's bytes a second (hub): age of the frames it got"
kb=$(python3 "$here/viewers.py" --port 8080 --http /stream.mjpg --viewers 1 --seconds 3 --warmup 1 | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["bytes"] / 3)')
python3 "$here/viewers.py" --port 8080 --http /stream.mjpg --viewers 1 --slow "$(python3 -c "print($kb / 10)")" --seconds 10 --warmup 3
