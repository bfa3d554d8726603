#!/usr/bin/env bash
# The Debian 12 root the boot test boots, kept in DIR between runs: made once with debootstrap (systemd
# as init, from Debian's registry), then only given the packages that DEB... depend on and it lacks.
# The boot test never writes to it: it boots an overlay over it.
#
#   tests/systemd/root.sh DIR DEB...
set -euo pipefail
root=$1
shift
mirror=http://deb.debian.org/debian
# Without a systemd on the host, systemd-nspawn reports that it leaves a directory of the host's /run
# alone, on every run: not worth a line.
nspawn_run() { systemd-nspawn "$@" 2> >(grep -v '^Attempted to remove disk file system' >&2); }

if [ ! -x "$root/usr/lib/systemd/systemd" ]; then
    # Made beside and moved into place, so that an interrupted run leaves no half a root.
    rm -rf "$root.new"
    mkdir -p "$(dirname "$root")"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$root.new" "$mirror" \
        >"$root.new.log" 2>&1 || { tail -20 "$root.new.log" >&2; exit 1; }
    rm -f "$root.new.log"
    # The boot test gives the container its own network; nothing in the root configures one.
    rm -rf "$root"
    mv "$root.new" "$root"
    echo "root: made $root with debootstrap"
fi

# The packages' dependencies by name (versions and alternatives are dpkg's to check when it installs).
missing=()
for name in $(for deb in "$@"; do dpkg-deb -f "$deb" Depends; done |
              tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | sort -u); do
    [ -n "$name" ] || continue
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$name" 2>/dev/null |
        grep -q "install ok installed" || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
    # In the root (with the machine's network, for the registry), not booted.
    nspawn_run -q -D "$root" --register=no --keep-unit --setenv=DEBIAN_FRONTEND=noninteractive \
        sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" >/dev/null && apt-get clean' \
        sh "${missing[@]}"
    echo "root: installed ${missing[*]}"
fi
