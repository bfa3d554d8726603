#!/usr/bin/env bash
# The target: cross-build everything for 32-bit ARM (armhf) and run the whole suite, unit and
# end-to-end tests, under qemu-arm through CTest's emulator.
set -euo pipefail
t=$SECONDS
scripts/apt-ensure.sh g++-arm-linux-gnueabihf qemu-user googletest

build=build-ci-armhf
scripts/armhf-libs.sh "$build-libs"
echo "armhf: packages and libraries in $((SECONDS - t)) s"
t=$SECONDS
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
      -DTESKIMGNET_ARMHF_LIBS="$PWD/$build-libs" -DTESKIMGNET_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "armhf: built in $((SECONDS - t)) s"
t=$SECONDS
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300
echo "armhf: tests in $((SECONDS - t)) s"
