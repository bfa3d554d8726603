#!/usr/bin/env bash
# Runs as root inside a throw-away copy of the system (see .ci/stages/50-packages.sh), never on the
# machine itself: installs the .deb packages with dpkg, runs the server as its unit says, announces
# as a member of the group teskimgnet and fails to as somebody else, builds the example producer
# against the installed files (find_package and pkg-config), grabs its image, publishes and grabs one
# through the Python package, and removes the packages again.
#
#   tests/packages/installed.sh DEB_DIR SOURCE_DIR
set -euo pipefail
debs=$1
src=$2
fifo=/var/lock/teskimgnetctl
unit=/usr/lib/systemd/system/teskimgnetsrv.service
fail() { echo "installed packages: $*" >&2; exit 1; }
# Whatever this script started ends with it, however it ends.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
# As USER, in place of the subshell it runs in (with & or in $(...)): no process in between takes the
# signals meant for the program.
as() { local user=$1; shift; exec setpriv --reuid="$user" --regid=nogroup --init-groups -- "$@"; }
# Polls COMMAND until it succeeds, for at most 10 s.
wait_for() {
    local deadline=$((SECONDS + 10))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

dpkg -i "$debs"/*.deb >/dev/null
getent group teskimgnet >/dev/null || fail "the group teskimgnet was not created"
for f in /usr/sbin/teskimgnetsrv /usr/bin/teskimgnet-grab /usr/bin/teskimgnet-publish /usr/bin/teskimgnet-record "$unit" \
         /usr/include/teskimgnet/producer.h /usr/include/teskimgnet/client.h; do
    [ -e "$f" ] || fail "$f is missing"
done

# The units as systemd reads them (the hub's where it is packaged), and the man pages as man renders
# them: no warnings at all.
hub_unit=/usr/lib/systemd/system/teskimgnet-hub.service
for u in "$unit" $( [ -e $hub_unit ] && echo $hub_unit); do
    out=$(systemd-analyze verify "$u" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
done
for page in $(dpkg -L teskimgnet-server teskimgnet-tools $(dpkg-query -W -f='${Package}\n' teskimgnet-hub 2>/dev/null) | grep '/man/.*\.gz$'); do
    out=$(zcat "$page" | groff -man -ww -z 2>&1) && [ -z "$out" ] || fail "$page: $out"
done

# The server with the group and umask of its unit.
value() { sed -n "s/^$1=//p" "$unit"; }
[ "$(value Restart)" = on-failure ] || fail "the unit does not restart the server on failure"
[ "$(value RestartForceExitStatus)" = SIGHUP ] || fail "the unit does not restart the server after SIGHUP"
group=$(value Group)
umask=$(value UMask)
cmd=$(value ExecStart)
environment=$(value Environment)
# shellcheck disable=SC2086
env $environment setpriv --regid="$group" --clear-groups sh -c "umask $umask && exec $cmd" >/tmp/server.out 2>/tmp/server.log &
server=$!
wait_for test -p $fifo || fail "the server did not create $fifo"
[ "$(stat -c '%a %U %G' $fifo)" = "620 root teskimgnet" ] ||
    fail "$fifo is $(stat -c '%a %U %G' $fifo), not 620 root teskimgnet"
# Serving, it is the system user the package created; the FIFO stays root's.
serving_as_teskimgnet() { [ "$(sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' /proc/$server/status)" = "$(id -u teskimgnet)" ]; }
wait_for serving_as_teskimgnet || fail "the server runs as $(sed -n 's/^Uid://p' /proc/$server/status), not teskimgnet"

useradd --no-create-home --no-user-group --gid nogroup --groups teskimgnet producer
useradd --no-create-home --no-user-group --gid nogroup outsider
if out=$(as outsider teskimgnet-publish --pattern 16x16 2>&1); then
    fail "a user outside the group teskimgnet could announce: $out"
fi
echo "outsider: $out"
[ -z "$(ls /dev/shm)" ] || fail "a refused publish left $(ls /dev/shm) in /dev/shm"

# Every installed header compiles by itself: it includes all it needs, and only installed headers.
for h in /usr/include/teskimgnet/*.h /usr/include/teskimgnet/core/*.h; do
    echo "#include \"${h#/usr/include/teskimgnet/}\"" | g++ -std=c++20 -fsyntax-only $(pkg-config --cflags teskimgnet) -x c++ - ||
        fail "the installed $h does not compile by itself"
done
# A user's program with names of its own (U8, image, ...) builds and runs beside them: ours are in
# namespace teskimgnet.
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror -o /tmp/own_names "$src/tests/packages/own_names.cpp" $(pkg-config --cflags --libs teskimgnet) ||
    fail "a program with its own U8 and image does not build against the installed headers"
/tmp/own_names || fail "a program with its own U8 and image does not run against the installed library"

# The example producer, built against the installed library both ways.
cmake -S "$src/examples/producer" -B /tmp/example -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >/tmp/example.log ||
    { cat /tmp/example.log; fail "configuring the example failed"; }
grep -q "^teskimgnet_DIR:PATH=/usr/lib/$(gcc -print-multiarch)/cmake/teskimgnet$" /tmp/example/CMakeCache.txt ||
    fail "find_package found $(grep '^teskimgnet_DIR' /tmp/example/CMakeCache.txt), not the installed package"
cmake --build /tmp/example >/dev/null
# shellcheck disable=SC2046
g++ -std=c++20 -o /tmp/example/example_producer_pc "$src/examples/producer/producer.cpp" $(pkg-config --cflags --libs teskimgnet)

expected=$(python3 -c 'import sys; sys.stdout.buffer.write(bytes((x + y) & 255 for y in range(240) for x in range(320)))' | sha256sum)
for program in /tmp/example/example_producer /tmp/example/example_producer_pc; do
    as producer "$program" >/tmp/producer.out &
    producer=$!
    wait_for grep -q '^announced /example-gradient$' /tmp/producer.out || fail "$program did not announce"
    teskimgnet-grab -o /tmp/grab.raw
    [ "$(sha256sum </tmp/grab.raw)" = "$expected" ] || fail "the grabbed image is not $program's gradient"
    kill -TERM $producer
    wait $producer || fail "$program ended with status $?"
    # Withdrawn: the next grab gets the 640 x 480 placeholder (status 3 says so), and the object is gone.
    status=0
    teskimgnet-grab -o /tmp/grab.raw 2>/dev/null || status=$?
    [ $status -eq 3 ] || fail "grab after $program withdrew: status $status, not 3 for the placeholder"
    [ "$(stat -c %s /tmp/grab.raw)" = $((640 * 480)) ] || fail "no placeholder after $program withdrew"
    [ -z "$(ls /dev/shm)" ] || fail "$program left $(ls /dev/shm) in /dev/shm"
    echo "$program: announced as a member of teskimgnet, grabbed, withdrawn"
done

# teskimgnet-record and publish --replay as installed: the gradient recorded, the producer gone, the
# recording played back by a member of the group and grabbed: the same gradient.
as producer /tmp/example/example_producer >/tmp/producer.out &
producer=$!
wait_for grep -q '^announced /example-gradient$' /tmp/producer.out || fail "the example producer did not announce"
teskimgnet-record --frames 3 -o /tmp/recording.tiff || fail "teskimgnet-record failed"
kill -TERM $producer
wait $producer || fail "the example producer ended with status $?"
as producer teskimgnet-publish --replay /tmp/recording.tiff --loop >/tmp/replay.out &
replay=$!
wait_for grep -q '^published ' /tmp/replay.out || fail "publish --replay did not publish the recording"
teskimgnet-grab -o /tmp/grab.raw
[ "$(sha256sum </tmp/grab.raw)" = "$expected" ] || fail "the replayed recording is not the gradient"
kill -TERM $replay
wait $replay || fail "publish --replay ended with status $?"
echo "teskimgnet-record: recorded, played back with publish --replay, grabbed"

# The Python package, from its own place on the interpreter's path: the same gradient published from a
# numpy array by a member of the group, grabbed back through Client, withdrawn on SIGTERM.
cd /tmp
/usr/bin/python3 -c 'import teskimgnet, sys; sys.exit(not teskimgnet.__file__.startswith("/usr/lib/python3"))' ||
    fail "python3 does not import teskimgnet from the package's directory"
as producer /usr/bin/python3 -c '
import signal, sys
import numpy as np
from teskimgnet import SharedImage
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
with SharedImage("/python-gradient", 0, 320, 240) as img:
    y, x = np.mgrid[0:240, 0:320]
    img.planes[0][:] = (x + y) & 255
    img.announce()
    print("announced", img.name, flush=True)
    signal.pause()
' >/tmp/python-producer.out &
producer=$!
wait_for grep -q '^announced /python-gradient$' /tmp/python-producer.out || fail "the Python producer did not announce"
[ "$(/usr/bin/python3 -c '
import sys
from teskimgnet import Client
with Client() as c:
    sys.stdout.buffer.write(c.grab().tobytes())' | sha256sum)" = "$expected" ] ||
    fail "the image grabbed through Python is not the Python producer's gradient"
kill -TERM $producer
wait $producer || fail "the Python producer ended with status $?"
[ -z "$(ls /dev/shm)" ] || fail "the Python producer left $(ls /dev/shm) in /dev/shm"
echo "python3-teskimgnet: announced as a member of teskimgnet, grabbed, withdrawn"

kill -TERM $server
status=0
wait $server || status=$?
[ $status -eq $((128 + 15)) ] || fail "the server ended with status $status, not by SIGTERM"
[ ! -e $fifo ] || fail "the server left $fifo behind"
grep -q '^attach name=/example-gradient ' /tmp/server.log || fail "no attach in the server's event log: $(cat /tmp/server.log)"

dpkg --purge $(dpkg-query -W -f='${Package}\n' teskimgnet-hub 2>/dev/null) python3-teskimgnet teskimgnet-tools \
    libteskimgnet-dev teskimgnet-server >/dev/null
for f in /usr/sbin/teskimgnetsrv /usr/bin/teskimgnet-grab "$unit" /usr/include/teskimgnet /usr/lib/python3*/dist-packages/teskimgnet; do
    [ ! -e "$f" ] || fail "$f is still there after the purge"
done
echo "installed, used and purged: $(cd "$debs" && echo *.deb)"
