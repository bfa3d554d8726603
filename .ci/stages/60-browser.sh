#!/usr/bin/env bash
# The viewer page in a real browser: Debian's chromium, headless, driven over its DevTools port by
# playwright-core (from the npm registry; it downloads no browser), loads the page of teskimgnet-web
# while teskimgnet-publish serves a known picture, checks the picture's pixels in a screenshot, zooms
# by a drag, and follows the image server going away and coming back; then the viewer's controls
# (keys, wheel, pan, Back, pause, the pixel readout and the snapshot against known samples), and deep
# images (levels, colour maps, the histogram, the minimap), and a fleet's link and device menu
# (teskimgnet-hub). About 50 s of tests after the build. The
# image server takes the fixed port and FIFO path, so the tests run in private namespaces.
set -euo pipefail
t=$SECONDS
scripts/apt-ensure.sh chromium
command -v npm >/dev/null || scripts/apt-ensure.sh nodejs npm
echo "browser: packages in $((SECONDS - t)) s"

# The programs of the main build when it is there (.ci/run made it), else a build of their own.
build=build-ci
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DTESKIMGNET_WERROR=ON >/dev/null
t=$SECONDS
cmake --build "$build" -j "$(nproc)" --target teskimgnetsrv teskimgnet-publish teskimgnet-web teskimgnet-hub
echo "browser: programs built in $((SECONDS - t)) s"

t=$SECONDS
(cd tools/web/test && npm ci --no-audit --no-fund)
echo "browser: npm packages in $((SECONDS - t)) s"

# One namespace per file: each starts its own image server on the fixed port and FIFO path.
for f in browser viewer levels; do
  t=$SECONDS
  scripts/in-private-ns.sh env BUILD="$PWD/$build" sh -c "cd tools/web/test && exec node --test $f.test.mjs"
  echo "browser: $f.test.mjs in $((SECONDS - t)) s"
done
