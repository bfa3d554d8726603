#!/usr/bin/env bash
# The dashboard picture of docs/fleet.md, from the build: four devices, each its own teskimgnetsrv in
# a network and mount namespace of its own (an RGB pattern, a JPEG photo, a 12-bit picture in 16-bit
# samples, and one whose server is stopped once it was seen), behind one teskimgnet-hub, shot in
# headless chromium (screenshot.mjs). By hand, as root, after `make` and `npm ci` here:
#   tools/hub/page/test/screenshots.sh [BUILD [OUT_DIR]]   (default build, docs)
# Everything runs inside scripts/in-private-ns.sh, so it leaves nothing behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
out=$(mkdir -p "${2:-$top/docs}" && cd "${2:-$top/docs}" && pwd)
[ -n "${TESKIMGNET_SHOTS_INSIDE:-}" ] || exec env TESKIMGNET_SHOTS_INSIDE=1 "$top/scripts/in-private-ns.sh" "$0" "$build" "$out"

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for k in 1 2 3 4; do ip netns del "dev$k" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$here"
node screenshot.mjs pictures "$work"

# Device k at 10.219.k.2, its own /var/lock and /dev/shm; $2...: what it publishes.
device() {
    local k=$1
    shift
    ip netns add "dev$k"
    ip link add "h$k" type veth peer name "d$k" netns "dev$k"
    ip addr add "10.219.$k.1/24" dev "h$k"
    ip link set "h$k" up
    ip -n "dev$k" addr add "10.219.$k.2/24" dev "d$k"
    ip -n "dev$k" link set "d$k" up
    ip -n "dev$k" link set lo up
    ip netns exec "dev$k" unshare --mount --propagation private sh -c '
        mount -t tmpfs tmpfs /var/lock && mount -t tmpfs tmpfs /dev/shm
        "$0/teskimgnetsrv" 20 >/dev/null & srv=$!
        "$0/teskimgnet-publish" --wait 10 "$@" >/dev/null & pub=$!
        echo $srv >"$TESKIMGNET_SHOTS_WORK/srv$TESKIMGNET_SHOTS_K"
        trap "kill $pub $srv 2>/dev/null" TERM
        wait' "$build" "$@" &
    pids+=($!)
}
export TESKIMGNET_SHOTS_WORK=$work
TESKIMGNET_SHOTS_K=1 device 1 --type rgb --pattern 640x480 --fps 10
TESKIMGNET_SHOTS_K=2 device 2 "$work/dock.jpg"
TESKIMGNET_SHOTS_K=3 device 3 "$work/rings12.pgm"
TESKIMGNET_SHOTS_K=4 device 4 --pattern 640x480 --fps 5
"$build/teskimgnet-hub" --device line1-colour=10.219.1.2:2002 --device dock-camera=10.219.2.2:2002 \
    --device xray-12bit=10.219.3.2:2002 --device line2-mono=10.219.4.2:2002 --http 127.0.0.1:8080 &
pids+=($!)
node screenshot.mjs wait http://127.0.0.1:8080/ 4
# line2-mono goes away once seen: its card says since when.
kill "$(cat "$work/srv4")"
sleep 8
node screenshot.mjs shoot http://127.0.0.1:8080/ "$out/dashboard.png"
echo "screenshots: $out/dashboard.png"
