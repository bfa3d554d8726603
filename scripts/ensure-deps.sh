#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing and we may.
# Without root it only says what is missing; CMake then leaves out what needs it and says so.
set -euo pipefail
cd "$(dirname "$0")"

need=(cmake g++ make pkg-config iproute2 libgtest-dev libgmock-dev libpng-dev libbenchmark-dev
      python3-dev pybind11-dev python3-numpy python3-pytest python3-pil libcpp-httplib-dev libturbojpeg0-dev
      libevent-dev libtiff-dev python3-tifffile libtiff-tools)
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    ./apt-ensure.sh "${need[@]}"
else
    ./apt-ensure.sh "${need[@]}" || true
fi
