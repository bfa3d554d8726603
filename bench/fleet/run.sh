#!/usr/bin/env bash
# The fleet simulation: N devices, each in its own network and mount namespace with its own
# teskimgnetsrv and a teskimgnet-publish of its own picture (picture.py: its number), joined by a Linux
# bridge in a namespace of the run's own; one teskimgnet-hub in a namespace of its own with a devices
# file. Checks that every device's snapshot shows that device's picture and that /devices.json lists N;
# then measures frames per second per device with no fault, then with a delay on some links
# (vde_switch + wirefilter: this kernel has no netem) and 2 % loss on others (nftables), against the
# same device's figure with no fault; then partitions one device (nftables) and times how long the
# hub takes to show it away and back, with the others' frame rates meanwhile. Optionally the hub's
# CPU and memory under V MJPEG viewers per device, and the dashboard's Chromium test beside the hub.
#
# Only addresses inside the namespaces it creates (10.218.0.0/16 on its own bridge). Everything it
# starts ends when it ends (trap), and a watchdog bounds the whole run.
#
# Usage (root): bench/fleet/run.sh [-n N] [--delay K,K] [--delay-ms MS] [--loss K,K] [--loss-pct P]
#                 [--partition K] [--viewers V] [--browsers B] [--browser] [--seconds S] [--limit S]
#                 [--build DIR] [--hub PATH | --standin-web]
#   -n N           devices (default 6; 50 by hand)
#   --delay LIST   devices whose links get the delay (default 2)
#   --delay-ms MS  round trip the delay adds, ±10 % (default 50: MS/2 each way)
#   --loss LIST    devices whose links lose packets (default 3)
#   --loss-pct P   loss each way, in % (default 2)
#   --partition K  the device cut off (default 4; 0: none)
#   --viewers V    then V MJPEG viewers of every device at once: the hub's CPU and memory (default 0)
#   --browser      run tools/hub/page/test against the hub (needs its npm packages installed)
#   --browsers B   then the dashboard open in B browser pages at once: the hub's CPU and memory
#   --seconds S    how long each frame rate is measured (default 5)
#   --limit S      the whole run's bound (default 900)
#   --rate-floor R the ratio to its own undisturbed rate below which a device fails the run (default
#                  0.9, the target; CI passes a lower floor, since a shared machine's rates wander)
#   --hub PATH     the hub (default BUILD/teskimgnet-hub); --standin-web: one teskimgnet-web per device
#                  instead, the bridge without pipelining, for comparison (no devices.json)
# Exit: 0 when every check held, 1 when one failed, 77 when the hub is missing (skipped).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

n=6 delay_list=2 delay_ms=50 loss_list=3 loss_pct=2 partition=4 viewers=0 browsers=0 browser=0 seconds=5 limit=900 rate_floor=0.9
build="$top/build" hub="" standin=0
while [ $# -gt 0 ]; do
    case "$1" in
    -n) n=$2; shift 2 ;;
    --delay) delay_list=$2; shift 2 ;;
    --delay-ms) delay_ms=$2; shift 2 ;;
    --loss) loss_list=$2; shift 2 ;;
    --loss-pct) loss_pct=$2; shift 2 ;;
    --partition) partition=$2; shift 2 ;;
    --viewers) viewers=$2; shift 2 ;;
    --browser) browser=1; shift ;;
    --browsers) browsers=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --rate-floor) rate_floor=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --hub) hub=$2; shift 2 ;;
    --standin-web) standin=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "fleet: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done
[ "$n" -ge 1 ] && [ "$n" -le 200 ] || { echo "fleet: -n is 1 to 200" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fleet: needs root (network namespaces)" >&2; exit 2; }
hub=${hub:-$build/teskimgnet-hub}
if [ "$standin" = 0 ] && [ ! -x "$hub" ]; then
    echo "fleet: SKIPPED: no hub at $hub (build teskimgnet-hub first)"
    exit 77
fi
for p in "$build/teskimgnetsrv" "$build/teskimgnet-publish"; do
    [ -x "$p" ] || { echo "fleet: missing $p" >&2; exit 2; }
done
[ "$standin" = 0 ] || [ -x "$build/teskimgnet-web" ] || { echo "fleet: missing $build/teskimgnet-web" >&2; exit 2; }
for c in ip nft vde_switch wirefilter python3 setsid unshare ping; do
    command -v "$c" >/dev/null || { echo "fleet: missing $c (vde-switch, vde-wirefilter, nftables, iproute2, iputils-ping)" >&2; exit 2; }
done

id=tkf$$
net=$id-net hubns=$id-hub
dir=$(mktemp -d /tmp/teskimgnet-fleet.XXXXXX)
py=/usr/bin/python3
[ -x $py ] || py=python3
measure=("$py" "$here/measure.py")
[ "$standin" = 1 ] && measure+=(--standin)
status=0
t0=$SECONDS

in_list() { case ",$2," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
say() { printf 'fleet: %s\n' "$*"; }
fail() { printf 'fleet: FAIL: %s\n' "$*"; status=1; }
mac() { printf '02:18:%02x:00:00:%02x' "$1" "$2"; }

# Every process of ours lives in one of our namespaces: end them by their ids, then the namespaces.
cleanup() {
    trap - EXIT INT TERM
    [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null || true
    local ns pids
    for ns in $(ip netns list | awk '{print $1}' | grep "^$id-" || true); do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] && kill $pids 2>/dev/null || true
    done
    # SIGTERM ends every program of ours within a second or two; what is left after 3 s is killed.
    for _ in $(seq 30); do
        pids=$(for ns in $(ip netns list | awk '{print $1}' | grep "^$id-" || true); do ip netns pids "$ns"; done)
        [ -z "$pids" ] && break
        sleep 0.1
    done
    for ns in $(ip netns list | awk '{print $1}' | grep "^$id-" || true); do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        if [ -n "$pids" ]; then
            say "still running 3 s after SIGTERM in $ns, killed: $(ps -o comm= -p "$(echo $pids | tr ' ' ,)" | tr '\n' ' ')"
            kill -9 $pids 2>/dev/null || true
        fi
        ip netns delete "$ns" 2>/dev/null || true
    done
    if [ "$status" != 0 ]; then say "logs in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'say "stopped"; status=1; exit 1' INT TERM
(
    trap 'kill "$sp" 2>/dev/null; exit 0' TERM
    sleep "$limit" & sp=$!
    wait "$sp"
    say "the run passed its bound of $limit s: stopping"
    kill -TERM $$
) 2>/dev/null &
watchdog=$!

# ---- the network ------------------------------------------------------------------------------------
ip netns add "$net"
ip -n "$net" link set lo up
ip -n "$net" link add br0 type bridge
ip -n "$net" link set br0 up

# attach NS IFNAME-IN-NET MAC ADDR: a veth from the bridge into NS, named eth0 there.
attach() {
    ip -n "$net" link add "$2" type veth peer name eth0 netns "$1"
    ip -n "$net" link set "$2" master br0 up
    ip -n "$1" link set lo up
    ip -n "$1" link set eth0 address "$3"
    ip -n "$1" addr add "$4/16" dev eth0
    ip -n "$1" link set eth0 up
}

ip netns add "$hubns"
attach "$hubns" h0 "$(mac 0 1)" 10.218.0.1
devices="$dir/devices"
echo "# the fleet of bench/fleet/run.sh" >"$devices"
for k in $(seq 1 "$n"); do
    ns=$id-d$k
    ip netns add "$ns"
    attach "$ns" "v$k" "$(mac 1 "$k")" "10.218.1.$k"
    # Static neighbours: 50 hosts resolving each other at once under load is a test of ARP, not ours.
    ip -n "$ns" neigh replace 10.218.0.1 lladdr "$(mac 0 1)" dev eth0 nud permanent
    ip -n "$hubns" neigh replace "10.218.1.$k" lladdr "$(mac 1 "$k")" dev eth0 nud permanent
    echo "dev$k 10.218.1.$k:2002" >>"$devices"
    "$py" "$here/picture.py" "$k" "$dir/p$k.png"
done

# ---- the devices ------------------------------------------------------------------------------------
# Server and publisher share the device's own /var/lock (the FIFO) and /dev/shm.
for k in $(seq 1 "$n"); do
    ip netns exec "$id-d$k" unshare --mount --propagation private sh -c '
        mount -t tmpfs -o mode=1777 tmpfs "$(readlink -f /var/lock)"
        mount -t tmpfs -o mode=1777 tmpfs /dev/shm
        # As its unit does (Restart=on-failure, RestartSec=1): a server that ends is started again,
        # and the publisher announces the image to it by itself. Each end is logged and judged below.
        while :; do
            "$1" 40
            echo "server ended with status $? at $(date +%s), started again in 1 s"
            sleep 1
        done &
        i=0
        while [ ! -p /var/lock/teskimgnetctl ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
        exec "$2" --name /fleet "$3"' device "$build/teskimgnetsrv" "$build/teskimgnet-publish" "$dir/p$k.png" \
        </dev/null >"$dir/dev$k.log" 2>&1 &
done
say "$n devices started in $((SECONDS - t0)) s"

# ---- the hub ----------------------------------------------------------------------------------------
if [ "$standin" = 1 ]; then
    for k in $(seq 1 "$n"); do
        ip netns exec "$hubns" "$build/teskimgnet-web" --server "10.218.1.$k:2002" --listen "127.0.0.1:$((8100 + k))" \
            </dev/null >"$dir/web$k.log" 2>&1 &
    done
    hubpid=""
else
    ip netns exec "$hubns" env TESKIMGNET_LOG=1 "$hub" --devices "$devices" --http 127.0.0.1:8080 \
        </dev/null >"$dir/hub.log" 2>&1 &
    hubpid=$!
fi
hubdo() { ip netns exec "$hubns" "$@"; }

t=$SECONDS
if [ "$standin" = 0 ]; then
    hubdo "${measure[@]}" listed "$n" 20 || fail "devices.json does not list the $n devices"
fi
hubdo "${measure[@]}" snapshots "$n" 30 || fail "not every snapshot shows its device's picture"
say "hub ready and every picture checked in $((SECONDS - t)) s"

# The wall's interest: one stream of every device stays open, so that the hub keeps them all.
hubdo "${measure[@]}" hold $(seq 1 "$n") </dev/null >/dev/null 2>&1 &

fps_all() { hubdo "${measure[@]}" fps "$seconds" "$@"; }
ratio_report() { # BEFORE-JSON NOW-JSON LABEL: per device now/before; fails one under its target
    "$py" - "$1" "$2" "$3" "$delay_list" "$loss_list" "$partition" "$rate_floor" <<'EOF'
import json, sys
base, now, label = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
floor = float(sys.argv[7])
delayed = {"dev" + k for k in sys.argv[4].split(",") if k}
lossy = {"dev" + k for k in sys.argv[5].split(",") if k}
cut = "dev" + sys.argv[6]
bad = 0
for name in sorted(now, key=lambda s: int(s[3:])):
    r = now[name] / base[name] if base.get(name) else 0.0
    kind = "delay" if name in delayed else "loss" if name in lossy else "-"
    # The target, 0.9 of the device's own rate before, holds for the delayed links (the hub pipelines)
    # and the untouched ones; over a lossy link TCP's retransmissions set the rate: shown, not judged.
    ok = r >= floor or name in lossy
    bad += not ok
    print("  %-6s %-5s %6.2f fps, before %6.2f fps, ratio %.2f%s" % (name, kind, now[name], base.get(name, 0), r,
                                                                      "" if r >= 0.9 else "  below 0.9"))
sys.exit(1 if bad else 0)
EOF
}

# ---- frame rates: no fault, then delay and loss ------------------------------------------------------
t=$SECONDS
all=$(seq 1 "$n" | grep -vx "$partition" || true)
base=$(fps_all $(seq 1 "$n"))
say "no fault, frames per second: $base"

for k in ${delay_list//,/ }; do
    [ "$k" -le "$n" ] || continue
    # The README's recipe: the device's veth onto a bridge of its own with tap A; tap B on the
    # network's bridge; vde_switch on A, wirefilter between it and B delaying both ways.
    ip -n "$net" link set "v$k" nomaster
    ip -n "$net" link add "bd$k" type bridge
    ip -n "$net" tuntap add "ta$k" mode tap
    ip -n "$net" tuntap add "tb$k" mode tap
    ip -n "$net" link set "v$k" master "bd$k"
    ip -n "$net" link set "ta$k" master "bd$k" up
    ip -n "$net" link set "tb$k" master br0 up
    ip -n "$net" link set "bd$k" up
    half=$((delay_ms / 2)) jitter=$((delay_ms / 20))
    ip netns exec "$net" vde_switch --daemon --hub --tap "ta$k" --sock "$dir/vde$k" </dev/null >"$dir/vde$k.log" 2>&1
    ip netns exec "$net" setsid -f sh -c "sleep infinity | wirefilter -v $dir/vde$k:tap://tb$k -d $half+$jitter" \
        </dev/null >"$dir/wirefilter$k.log" 2>&1
done
for k in ${loss_list//,/ }; do
    [ "$k" -le "$n" ] || continue
    ip netns exec "$id-d$k" nft -f - <<EOF
table inet fleetloss {
    chain in { type filter hook input priority 0; iifname "eth0" numgen random mod 1000 < $((loss_pct * 10)) drop; }
    chain out { type filter hook output priority 0; oifname "eth0" numgen random mod 1000 < $((loss_pct * 10)) drop; }
}
EOF
done
# The measured round trips (ping from the hub's namespace), under the devices' own load.
for k in ${delay_list//,/ } ${loss_list//,/ }; do
    [ "$k" -le "$n" ] || continue
    rtt=$( (hubdo ping -q -c 20 -i 0.05 -W 2 "10.218.1.$k" 2>/dev/null || true) | sed -n 's/.*= \([0-9.\/]*\) ms/\1/p')
    say "dev$k round trip min/avg/max/mdev: ${rtt:-none} ms"
done
# Moving a link onto its delay path costs its connection a moment: measure once every faulted
# device has been up for 3 s.
for k in ${delay_list//,/ } ${loss_list//,/ }; do
    [ "$k" -le "$n" ] || continue
    settle=$(hubdo "${measure[@]}" state "$k" up 20 3) || true
    [ "$settle" = 0.00 ] || say "dev$k up again after ${settle} s"
done
faulted=$(fps_all $(seq 1 "$n"))
say "with delay on ${delay_list} (${delay_ms} ms ±10 %) and ${loss_pct} % loss on ${loss_list}, against no fault:"
ratio_report "$base" "$faulted" faults || fail "a device's frame rate fell below 0.9 of its own with no fault"
say "frame rates measured in $((SECONDS - t)) s"

# ---- a partition --------------------------------------------------------------------------------
if [ "$partition" -ge 1 ] && [ "$partition" -le "$n" ]; then
    t=$SECONDS
    k=$partition
    ip netns exec "$id-d$k" nft -f - <<EOF
table inet fleetcut {
    chain in { type filter hook input priority -10; iifname "eth0" drop; }
    chain out { type filter hook output priority -10; oifname "eth0" drop; }
}
EOF
    away=$(hubdo "${measure[@]}" state "$k" away 30) || true
    say "dev$k partitioned: shown away after ${away} s (target <= 10 s)"
    "$py" -c "import sys; sys.exit(0 if float('$away') <= 10 else 1)" || fail "dev$k not away within 10 s"
    if [ -n "$all" ]; then
        during=$(fps_all $all)
        say "the others during the partition, against before it:"
        ratio_report "$faulted" "$during" partition || fail "a device's frame rate fell during another's partition"
    fi
    ip netns exec "$id-d$k" nft delete table inet fleetcut
    healed=$(date +%s)
    back=$(hubdo "${measure[@]}" state "$k" up 30 3) || true
    say "dev$k healed: shown up (and for 3 s on) after ${back} s (target <= 10 s)"
    "$py" -c "import sys; sys.exit(0 if float('$back') <= 10 else 1)" || fail "dev$k not back within 10 s"
    hubdo "${measure[@]}" snapshots "$n" 20 >/dev/null || fail "after the partition not every snapshot is right"
    say "partition measured in $((SECONDS - t)) s"
    cut_began=$t
fi

# ---- the hub's cost ----------------------------------------------------------------------------------
if [ "$viewers" -gt 0 ] && [ -n "$hubpid" ]; then
    t=$SECONDS
    hpid=$hubpid  # ip netns exec runs the hub in its own place
    ulimit -n 65536 2>/dev/null || true
    load=$(hubdo "${measure[@]}" load "$viewers" "$((seconds * 2))" "$hpid" $(seq 1 "$n"))
    say "hub with $n devices x $viewers MJPEG viewers at step 2: $load"
    say "load measured in $((SECONDS - t)) s"
fi

if [ "$browsers" -gt 0 ] && [ -n "$hubpid" ]; then
    t=$SECONDS
    hubdo sh -c "cd '$top/tools/hub/page/test' && exec node wall-load.mjs http://127.0.0.1:8080/ $browsers $((seconds * 3))" \
        >"$dir/wall.json" 2>"$dir/wall.log" &
    wall=$!
    # The pages load for a few seconds first; then the hub is sampled while all of them poll.
    sleep $((5 + browsers / 2))
    cost=$(hubdo "${measure[@]}" sample "$((seconds * 2))" "$hubpid")
    wait "$wall" || fail "the $browsers dashboards did not run: $(tail -3 "$dir/wall.log")"
    say "hub with $n devices and the dashboard in $browsers browser pages: $cost $(cat "$dir/wall.json")"
    say "dashboards measured in $((SECONDS - t)) s"
fi

if [ "$browser" = 1 ] && [ -n "$hubpid" ]; then
    t=$SECONDS
    hubdo env HUB_URL=http://127.0.0.1:8080/ FLEET_N="$n" ${SCREENSHOT:+SCREENSHOT="$SCREENSHOT"} \
        sh -c "cd '$top/tools/hub/page/test' && node --test dashboard.test.mjs" || fail "the dashboard test against the hub"
    say "dashboard test in $((SECONDS - t)) s"
fi

# Last: every device still serves its picture, the partitioned one included, at least 40 s after its
# partition began (past the server's own 30 s send timeout on the connection the partition cut).
if [ -n "${cut_began:-}" ] && [ $((SECONDS - cut_began)) -lt 40 ]; then sleep $((40 - (SECONDS - cut_began))); fi
hubdo "${measure[@]}" snapshots "$n" 20 || fail "at the end not every device shows its picture"
final=$(fps_all $(seq 1 "$n"))
say "at the end, against the start:"
ratio_report "$base" "$final" end || fail "at the end a device's frame rate is below 0.9 of its first"
# A server that ended: its own words. The server ends itself when a reply it sends meets a reset or
# its 30 s send timeout; the partition here is shorter than that, and the hub keeps a stalled
# connection open until the link is back, so no server may end, the partitioned one included.
for k in $(seq 1 "$n"); do
    ends=$(grep -c '^server ended' "$dir/dev$k.log" || true)
    [ "$ends" = 0 ] && continue
    { grep -v '^published ' "$dir/dev$k.log" || true; } | sed "s/^/fleet: dev$k: /" | head -4
    fail "dev$k's server ended $ends time(s)$( [ "$k" = "$partition" ] && echo " around its partition (healed at $healed)")"
done

say "$( [ "$status" = 0 ] && echo passed || echo FAILED ) in $((SECONDS - t0)) s ($n devices)"
exit "$status"
