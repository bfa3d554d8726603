#!/bin/sh
# Runs a command in private mount and network namespaces, with fresh tmpfs on /var/lock and /dev/shm
# and only the loopback interface, up: a server started there uses the fixed port and FIFO path
# without touching those of the machine. As root directly, otherwise as root of a user namespace.
# Usage: scripts/in-private-ns.sh COMMAND [ARG...]
set -eu
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
if [ "$(id -u)" -eq 0 ]; then map=""; else map="--map-root-user"; fi
# shellcheck disable=SC2016
exec unshare $map --mount --net --propagation private sh -c '
    set -e
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$(readlink -f /var/lock)"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
    ip link set lo up
    exec "$@"' in-private-ns "$@"
