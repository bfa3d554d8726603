#!/usr/bin/env bash
# Installs the given Debian packages where they are missing; for CI stages and build scripts.
# Needs root for an install; without it, it names what is missing and fails.
# Usage: scripts/apt-ensure.sh PACKAGE...
set -euo pipefail
missing=()
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 1
fi
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Builds beside ours install too: wait for their apt-get to let go of the lock rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
# One index update per hour is enough for a run of several stages.
stamp=/var/lib/apt/periodic/teskimgnet-update-stamp
if [ -z "$(find "$stamp" -mmin -60 2>/dev/null)" ]; then
    apt-get "${lock[@]}" update -qq
    mkdir -p "$(dirname "$stamp")" && touch "$stamp"
fi
apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
