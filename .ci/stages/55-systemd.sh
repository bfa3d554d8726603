#!/usr/bin/env bash
# The server's unit under a real systemd: the amd64 packages (from make test's build, build-ci, as
# 50-packages makes them) installed into a Debian 12 root and enabled, the root booted with
# systemd-nspawn in a network of its own, the server ended 21 times by bad requests (once with a
# squatter's file put at the FIFO's name before the restart) and once by SIGKILL (with a member's
# flock taken on the FIFO) and served after each, status 46 not retried, the serving process and its
# broker's privileges and the sandbox checked with a producer of another user (tests/systemd/boot.sh).
# The root is made with debootstrap from Debian's registry and kept in $TESKIMGNET_CI_CACHE
# (default /var/cache/teskimgnet-ci) between runs. Measured on the 15-core build machine: cold (no root
# yet; debootstrap about 45 s) 83 s, warm 36 s, most of it the 21 restarts a second apart.
set -euo pipefail
t=$SECONDS
scripts/apt-ensure.sh debootstrap systemd-container python3

native=build-ci
[ -d "$native" ] || make build BUILD="$native" CMAKE_ARGS="-DTESKIMGNET_WERROR=ON"
cmake --build "$native" -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$native/CPackConfig.cmake" -B "$work" >/dev/null
# The hub's package too where the hub is built.
debs=$(ls "$work"/teskimgnet-server_*.deb "$work"/teskimgnet-tools_*.deb "$work"/teskimgnet-hub_*.deb 2>/dev/null || true)
echo "systemd: packages made in $((SECONDS - t)) s"
t=$SECONDS

root=${TESKIMGNET_CI_CACHE:-/var/cache/teskimgnet-ci}/debian12-root
# shellcheck disable=SC2086
tests/systemd/root.sh "$root" $debs
echo "systemd: Debian 12 root ready in $((SECONDS - t)) s"
t=$SECONDS

timeout 600 tests/systemd/boot.sh "$root" "$work"
echo "systemd: boot test in $((SECONDS - t)) s"
