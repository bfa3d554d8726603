#!/usr/bin/env bash
# The installed service under a real systemd: the packages in DEB_DIR installed into an overlay over
# the Debian 12 root ROOT (tests/systemd/root.sh) and the unit enabled, the root booted with
# systemd-nspawn in a network of its own (only its loopback: port 2002 is its own), then
#   - the service is up after boot, its FIFO 0620 root:teskimgnet, its sandbox in force (seccomp,
#     read-only system, no /home), the serving process without root and with no capability, its one
#     helper (the broker) with CAP_DAC_OVERRIDE and CAP_SYS_PTRACE alone, and systemd-analyze
#     security's score is shown;
#   - a producer of another user in the group attaches and is served, one outside it is refused, and
#     when the producer is killed the server detaches it and its object is gone;
#   - 20 bad requests in a row, each sent as soon as the server is back, and a SIGKILL: it comes back
#     after each and serves, the unit never fails, the start limit never trips;
#   - the two ways a local user kept it down: a file of the outsider's at the FIFO's name before the
#     restart after a bad request, and a member's flock on the FIFO before the restart after a
#     SIGKILL; each time it comes back, replaces the path and serves;
#   - status 46 (usage) is not restarted; started again by hand it serves;
#   - the hub's unit where the hub is packaged (see below); removing the packages stops and disables.
# The overlay lives in a mount namespace of its own and the container ends with the script.
#
#   tests/systemd/boot.sh ROOT DEB_DIR          (as root; .ci/stages/55-systemd.sh runs it)
set -euo pipefail
if [ -z "${TESKIMGNET_BOOT_NS:-}" ]; then
    exec unshare --mount --propagation private env TESKIMGNET_BOOT_NS=1 "$0" "$@"
fi
lower=$1
debs=$2
here=$(cd "$(dirname "$0")" && pwd)
unit=teskimgnetsrv.service
fail() { echo "boot: $*" >&2; exit 1; }
t=$SECONDS
# Without a systemd on the host, systemd-nspawn reports that it leaves a directory of the host's /run
# alone, on every run: not worth a line.
nspawn_run() { systemd-nspawn "$@" 2> >(grep -v '^Attempted to remove disk file system' >&2); }

work=$(mktemp -d /var/tmp/teskimgnet-boot.XXXXXX)
m=$work/root
nspawn=
leader=
cleanup() {
    if [ -n "$nspawn" ]; then
        # A clean power-off (SIGRTMIN+4 to the container's systemd), else a kill, bounded either way.
        [ -n "$leader" ] && kill -s RTMIN+4 "$leader" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn" 2>/dev/null || true
        [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    umount "$m" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

mkdir -p "$work/upper" "$work/ovl" "$m"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/upper,workdir=$work/ovl" "$m"

# ---- installed and enabled, as an administrator would, before the boot -------------------------
mkdir -p "$m/root/debs"
cp "$debs"/teskimgnet-server_*.deb "$debs"/teskimgnet-tools_*.deb "$m/root/debs/"
[ -n "$(ls "$debs"/teskimgnet-hub_*.deb 2>/dev/null)" ] && cp "$debs"/teskimgnet-hub_*.deb "$m/root/debs/"
nspawn_run -q -D "$m" --register=no --keep-unit --private-network sh -euc '
    dpkg -i /root/debs/*.deb >/dev/null
    systemctl enable teskimgnetsrv.service 2>/dev/null
    useradd --no-create-home --no-user-group --gid nogroup --groups teskimgnet producer
    useradd --no-create-home --no-user-group --gid nogroup outsider
    echo teskimgnet-boot >/etc/hostname'
echo "boot: installed and enabled in $((SECONDS - t)) s"
t=$SECONDS

# ---- booted ------------------------------------------------------------------------------------
systemd-nspawn -q -D "$m" --boot --private-network --register=no --keep-unit \
    -M "teskimgnet-boot-$$" --console=passive >"$work/console.log" 2>&1 &
nspawn=$!
# The container's init, once it is systemd: systemd-nspawn first forks a helper that forks init and
# ends, and a command entered into that helper would find no container.
for _ in $(seq 200); do
    leader=$(ps -o pid=,comm= --ppid "$nspawn" | awk '$2 == "systemd" {print $1}') || true
    [ -n "$leader" ] && break
    sleep 0.05
done
[ -n "$leader" ] || fail "systemd-nspawn started no container: $(cat "$work/console.log")"
# A command in the container (all its namespaces), and a wire request from its network.
inside() { nsenter -t "$leader" -a -- "$@"; }
wire() { nsenter -t "$leader" -n -- python3 "$here/wire.py" "$@"; }
show() { inside systemctl show -P "$1" $unit; }
# Polls COMMAND until it succeeds, for at most 15 s.
wait_for() {
    local deadline=$((SECONDS + 15))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}
wait_for inside test -S /run/systemd/private 2>/dev/null || fail "the container's systemd never came up: $(tail -20 "$work/console.log")"
state=$(timeout 60 nsenter -t "$leader" -a -- systemctl is-system-running --wait 2>/dev/null || true)
case $state in running | degraded) ;; *) fail "the container did not finish booting: $state" ;; esac
echo "boot: booted ($state) in $((SECONDS - t)) s"
t=$SECONDS

[ "$(show ActiveState)" = active ] || fail "$unit is $(show ActiveState) after boot, not active"
fifo_is_the_units() { [ "$(inside stat -c '%F %a %U %G' /run/lock/teskimgnetctl)" = "fifo 620 root teskimgnet" ]; }
fifo_is_the_units || fail "the FIFO is $(inside stat -c '%F %a %U %G' /run/lock/teskimgnetctl), not 620 root teskimgnet"
placeholder="29 1073741824 1073741824 1 1 1 1"
[ "$(wire probe)" = "$placeholder" ] || fail "the server after boot does not serve the placeholder"

# ---- the sandbox, as the running server has it ---------------------------------------------------
pid=$(show MainPID)
# KEY of /proc/PID/status, as the container shows it.
status_of() { inside sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }
status() { status_of "$pid" "$1"; }
# The serving process: the system user teskimgnet, no capability in any set.
uid=$(inside id -u teskimgnet)
gid=$(inside id -g teskimgnet)
[ "$(status Uid)" = "$uid	$uid	$uid	$uid" ] || fail "the serving process's uids are $(status Uid), not teskimgnet's $uid"
[ "$(status Gid)" = "$gid	$gid	$gid	$gid" ] && [ -z "$(status Groups)" ] ||
    fail "the serving process's groups are $(status Gid) / $(status Groups)"
for set in CapInh CapPrm CapEff CapBnd CapAmb; do
    [ "$(status $set)" = 0000000000000000 ] || fail "the serving process's $set is $(status $set)"
done
[ "$(status NoNewPrivs)" = 1 ] || fail "the server may gain privileges"
[ "$(status Seccomp)" = 2 ] || fail "the server has no system call filter"
# Its one child, the broker: root with CAP_DAC_OVERRIDE (1) and CAP_SYS_PTRACE (19) alone.
# shellcheck disable=SC2046
set -- $(inside cat "/proc/$pid/task/$pid/children")
[ $# = 1 ] || fail "the server's children are '$*', not one broker"
broker=$1
[ "$(status_of "$broker" Uid | cut -f2)" = 0 ] || fail "the broker's uids are $(status_of "$broker" Uid)"
for set in CapPrm CapEff CapBnd; do
    [ "$(status_of "$broker" $set)" = 0000000000080002 ] || fail "the broker's $set is $(status_of "$broker" $set)"
done
[ "$(status_of "$broker" CapAmb)" = 0000000000000000 ] && [ "$(status_of "$broker" NoNewPrivs)" = 1 ] ||
    fail "the broker has ambient capabilities or may gain privileges"
# Its view of the files, entered as root with every capability: still read-only where it must be.
inside nsenter -t "$pid" -m -- sh -c '! touch /usr/sbin/x /etc/x /var/lib/x 2>/dev/null' ||
    fail "the server's /usr, /etc or /var is writable"
# /root holds the packages installed above; the server's /root is an empty, inaccessible directory.
inside nsenter -t "$pid" -m -- sh -c '[ -z "$(ls -A /root)" ] && [ -z "$(ls -A /home)" ] && [ "$(stat -c %a /root)" = 0 ]' ||
    fail "the server sees into /root or /home"
inside nsenter -t "$pid" -m -- sh -c 'touch /run/lock/boot-test /dev/shm/boot-test && rm /run/lock/boot-test /dev/shm/boot-test' ||
    fail "the server cannot write /run/lock and /dev/shm"
echo "boot: $(inside systemd-analyze security $unit 2>/dev/null | grep 'Overall exposure')"

# ---- producers of other users ------------------------------------------------------------------
if out=$(timeout 20 nsenter -t "$leader" -a -- setpriv --reuid=outsider --regid=nogroup --init-groups \
         teskimgnet-publish --pattern 8x8 2>&1); then
    fail "a user outside the group teskimgnet could announce: $out"
fi
inside setpriv --reuid=producer --regid=nogroup --init-groups teskimgnet-publish --pattern 64x48 >"$work/publish.out" 2>&1 &
wait_for grep -q '^published ' "$work/publish.out" || fail "the producer did not publish: $(cat "$work/publish.out")"
name=$(sed -n 's/^published \([^ ]*\) .*/\1/p' "$work/publish.out")
publisher=${name##*-}
[ "$(wire probe)" = "29 63 47 1 1 1 1" ] || fail "the 64 x 48 image of the user producer is not served: $(wire probe)"
inside sh -c "kill -KILL $publisher"
# Detached at the next request: the placeholder again, the object's name gone.
served_placeholder() { [ "$(wire probe)" = "$placeholder" ]; }
wait_for served_placeholder || fail "the server still serves the killed producer's image"
wait_for inside sh -c '[ -z "$(ls /dev/shm)" ]' || fail "the killed producer's $(inside ls /dev/shm) is still in /dev/shm"
inside journalctl -q -u $unit -o cat | grep -q "^withdraw name=$name " || fail "no withdraw of $name in the journal"
echo "boot: a producer of another user attached, was served and detached in $((SECONDS - t)) s"
t=$SECONDS

# ---- ended again and again -----------------------------------------------------------------------
restarted_from() { local now; now=$(show MainPID); [ "$now" != 0 ] && [ "$now" != "$1" ]; }
restarts=$(show NRestarts)
for i in $(seq 20); do
    before=$(show MainPID)
    wire bad || fail "bad request $i was answered"
    wait_for restarted_from "$before" || fail "no new server after bad request $i: $(show ActiveState)"
    [ "$(wire probe)" = "$placeholder" ] || fail "the server does not serve after bad request $i"
done
echo "boot: 20 bad requests, back and serving after each, in $((SECONDS - t)) s"
t=$SECONDS

# The squat: once the bad request's server has removed its FIFO, and before systemd starts the next
# one a second later, the outsider puts a file of hers at the name (noclobber: never into a FIFO).
before=$(show MainPID)
wire bad || fail "the squat's bad request was answered"
fifo_gone() { ! inside test -e /run/lock/teskimgnetctl; }
wait_for fifo_gone || fail "the FIFO stayed after the bad request"
inside setpriv --reuid=outsider --regid=nogroup --init-groups sh -Cc 'echo squatted >/run/lock/teskimgnetctl' ||
    fail "the outsider could not put a file at the FIFO's name"
wait_for restarted_from "$before" || fail "no new server after the squat: $(show ActiveState)"
[ "$(wire probe)" = "$placeholder" ] || fail "the server does not serve after the squat"
fifo_is_the_units || fail "after the squat the FIFO's name holds $(inside stat -c '%F %a %U %G' /run/lock/teskimgnetctl)"
inside journalctl -q -u $unit -o cat | grep -q "teskimgnetctl belonged to user $(inside id -u outsider), not a server: replaced" ||
    fail "no word of the squatter's file in the journal"
echo "boot: a squat before the restart replaced, back and serving, in $((SECONDS - t)) s"
t=$SECONDS

# The flock: a member holds the FIFO for writing; once the server is killed she takes its flock, and
# keeps it while systemd starts the next one.
inside setpriv --reuid=producer --regid=nogroup --init-groups sh -c \
    'exec 9>/run/lock/teskimgnetctl; echo opened $$; until flock -n 9; do sleep 0.01; done; echo locked; exec sleep 60' \
    >"$work/flock.out" 2>&1 &
holder=$!
wait_for grep -q '^opened' "$work/flock.out" || fail "the member could not open the FIFO: $(cat "$work/flock.out")"
before=$(show MainPID)
inside sh -c "kill -KILL $before"
wait_for grep -q '^locked' "$work/flock.out" || fail "the member never took the flock: $(cat "$work/flock.out")"
wait_for restarted_from "$before" || fail "no new server after SIGKILL: $(show ActiveState)"
[ "$(wire probe)" = "$placeholder" ] || fail "the server does not serve after SIGKILL with the member's flock"
fifo_is_the_units || fail "after the flock the FIFO's name holds $(inside stat -c '%F %a %U %G' /run/lock/teskimgnetctl)"
inside journalctl -q -u $unit -o cat | grep -q "teskimgnetctl was locked by process [0-9]*, no server: replaced" ||
    fail "no word of the member's flock in the journal"
inside kill -KILL "$(sed -n 's/^opened //p' "$work/flock.out")"
wait "$holder" 2>/dev/null || true
echo "boot: SIGKILL with a member's flock on the FIFO, back and serving, in $((SECONDS - t)) s"
[ "$(show NRestarts)" = $((restarts + 22)) ] || fail "$(show NRestarts) restarts, not $((restarts + 22))"
journal=$(inside journalctl -q -u $unit -o cat)
[ "$(grep -c 'code=exited, status=253' <<<"$journal")" = 21 ] || fail "not 21 exits with status 253 in the journal"
! grep -q 'Start request repeated too quickly' <<<"$journal" || fail "the start limit was reached"
! inside systemctl is-failed -q $unit || fail "$unit failed"
echo "boot: $(show NRestarts) restarts, never failed"
t=$SECONDS

# ---- status 46 is not retried ----------------------------------------------------------------------
inside sh -c "mkdir -p /run/systemd/system/$unit.d && printf '[Service]\nExecStart=\nExecStart=/usr/sbin/teskimgnetsrv --no-such-option\n' >/run/systemd/system/$unit.d/usage.conf"
inside systemctl daemon-reload
inside systemctl restart $unit
failed() { [ "$(show ActiveState)" = failed ]; }
wait_for failed || fail "with a wrong command line $unit is $(show ActiveState), not failed"
[ "$(show ExecMainStatus)" = 46 ] || fail "the wrong command line ended with $(show ExecMainStatus), not 46"
invocation=$(show InvocationID)
# Twice RestartSec: a restart would have come by now.
sleep 2.5
[ "$(show ActiveState)" = failed ] && [ "$(show InvocationID)" = "$invocation" ] ||
    fail "status 46 was restarted"
inside rm -r /run/systemd/system/$unit.d
inside systemctl daemon-reload
inside systemctl start $unit
[ "$(wire probe)" = "$placeholder" ] || fail "started again by hand, the server does not serve"
echo "boot: status 46 left failed, started by hand and serving, in $((SECONDS - t)) s"

# ---- the hub's unit, where the hub is packaged ----------------------------------------------------
# Enabled by its package, inactive until the devices file exists; then up as a user of its own with no
# capabilities, serving the fleet's list, and a reload re-reads the file without a restart.
hub=teskimgnet-hub.service
if inside test -e /usr/lib/systemd/system/$hub; then
    hubshow() { inside systemctl show -P "$1" $hub; }
    [ "$(hubshow UnitFileState)" = enabled ] || fail "$hub is $(hubshow UnitFileState) after install, not enabled"
    [ "$(hubshow ConditionResult)" = no ] && [ "$(hubshow ActiveState)" = inactive ] ||
        fail "$hub ran without /etc/teskimgnet/devices: $(hubshow ActiveState)"
    inside sh -c 'printf "local 127.0.0.1:2002\n" >/etc/teskimgnet/devices'
    inside systemctl start $hub
    devices() {
        nsenter -t "$leader" -n -- python3 -c '
import json, sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:8080/devices.json", timeout=5) as r:
    d = json.load(r)
print(" ".join(sorted(x["name"] for x in (d["devices"] if isinstance(d, dict) else d))))' 2>/dev/null
    }
    lists() { [ "$(devices)" = "$1" ]; }
    wait_for lists local || fail "$hub does not list the device local: $(devices)"
    hubpid=$(hubshow MainPID)
    [ "$(inside sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' /proc/$hubpid/status)" != 0 ] || fail "the hub runs as root"
    [ "$(inside sed -n 's/^CapEff:[[:space:]]*//p' /proc/$hubpid/status)" = 0000000000000000 ] ||
        fail "the hub has capabilities"
    inside sh -c 'printf "other 127.0.0.1:2012\n" >>/etc/teskimgnet/devices'
    inside systemctl reload $hub
    wait_for lists "local other" || fail "after a reload $hub lists $(devices), not local and other"
    [ "$(hubshow MainPID)" = "$hubpid" ] || fail "the reload restarted the hub"
    echo "boot: $hub inactive without a devices file, then serving its devices, reloaded in place"
    echo "boot: $hub: $(inside systemd-analyze security $hub 2>/dev/null | grep 'Overall exposure')"
fi

# ---- removed: stopped, and not started at the next boot ----------------------------------------------
inside dpkg -r teskimgnet-tools teskimgnet-server >/dev/null
[ "$(show ActiveState)" != active ] || fail "$unit is still active after the package's removal"
! inside test -L /etc/systemd/system/multi-user.target.wants/$unit || fail "the removed $unit is still enabled"
echo "boot: removed, the server stopped and its unit disabled"
