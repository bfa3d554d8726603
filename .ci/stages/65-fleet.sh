#!/usr/bin/env bash
# The fleet: nginx in front of the hub (tests/nginx/front.sh: TLS, a login, a stream and snapshots,
# the snapshot cache), the dashboard in Chromium against a fake hub at 50 devices
# (tools/hub/page/test), and the fleet simulation at 6 devices (bench/fleet/run.sh: one delayed link,
# one lossy, one partition, and the dashboard test against the real hub). About 2 minutes on 2 cores,
# most of it the simulation. Each part that needs teskimgnet-hub says so and skips while it is not
# built; the nginx test then runs against teskimgnet-web.
set -euo pipefail
t=$SECONDS
scripts/apt-ensure.sh nginx openssl curl vde-switch vde-wirefilter nftables iputils-ping iproute2 chromium
command -v npm >/dev/null || scripts/apt-ensure.sh nodejs npm
echo "fleet: packages in $((SECONDS - t)) s"

build=build-ci
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DTESKIMGNET_WERROR=ON >/dev/null
t=$SECONDS
targets=(teskimgnetsrv teskimgnet-publish teskimgnet-web)
# Read whole before grep looks (a grep -q that stops early would fail the pipe).
known=$(cmake --build "$build" --target help)
grep -qw 'teskimgnet-hub' <<<"$known" && targets+=(teskimgnet-hub)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
echo "fleet: programs built in $((SECONDS - t)) s (${targets[*]})"

# run NAME COMMAND...: exit 77 is a skip, said as such; anything else non-zero fails the stage.
run() {
    local name=$1 rc=0
    shift
    t=$SECONDS
    "$@" || rc=$?
    case $rc in
    0) echo "fleet: $name passed in $((SECONDS - t)) s" ;;
    77) echo "fleet: $name SKIPPED (see above) after $((SECONDS - t)) s" ;;
    *) echo "fleet: $name FAILED ($rc) after $((SECONDS - t)) s"; exit 1 ;;
    esac
}

run "nginx in front" tests/nginx/front.sh "$build"

t=$SECONDS
(cd tools/hub/page/test && npm ci --no-audit --no-fund >/dev/null)
echo "fleet: npm packages in $((SECONDS - t)) s"
run "dashboard against a fake hub" sh -c 'cd tools/hub/page/test && exec node --test dashboard.test.mjs'

run "fleet simulation" bench/fleet/run.sh -n 6 --delay 2 --loss 3 --partition 4 --build "$build" --browser --limit 400 \
    --rate-floor 0.5
