#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing and we may.
# Without root it only says what is missing; CMake then leaves out what needs it and says so.
set -euo pipefail

need=(cmake g++ make libgtest-dev libgmock-dev libpng-dev libbenchmark-dev pkg-config
      python3-dev pybind11-dev python3-numpy python3-pytest)
missing=()
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "Installing missing packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "Missing packages (install them as root to build every part): ${missing[*]}" >&2
fi
