#!/usr/bin/env bash
# Fetches the target's (armhf) development packages of the libraries the tools use (libpng and zlib;
# libjpeg-turbo and libevent for the hub's HTTP side, which teskimgnet-web is; cpp-httplib with what it
# links, for the web tests' HTTP client; libtiff and the libraries it loads, for teskimgnet-record and
# publish --replay) from Debian and unpacks them
# into DIR, for a cross build with every tool:
#
#   scripts/armhf-libs.sh build-armhf-libs
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DTESKIMGNET_ARMHF_LIBS=$PWD/build-armhf-libs
#
# apt runs with a private package list for armhf under DIR: the machine's dpkg architectures stay as
# they are and nothing is installed. (Installing libpng-dev:armhf after dpkg --add-architecture would
# move the host's own libc6 to the version of the armhf one.)
set -euo pipefail
dir=${1:?usage: $0 DIR}
pkgs=(libpng-dev libpng16-16 zlib1g-dev zlib1g
      libturbojpeg0-dev libturbojpeg0
      libcpp-httplib-dev libcpp-httplib0.11 libssl-dev libssl3 libbrotli-dev libbrotli1
      libevent-dev libevent-2.1-7 libevent-core-2.1-7 libevent-pthreads-2.1-7 libevent-extra-2.1-7
      libevent-openssl-2.1-7
      libtiff-dev libtiff6 libdeflate0 libjbig0 libjpeg62-turbo liblerc4 liblzma5 libwebp7 libzstd1)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
state="$dir/.apt"
# Fetched before with this very list: nothing to do (a list grown since fetches again).
if [ -e "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "${pkgs[*]}" ]; then exit 0; fi
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
apt_opts=(-q -o APT::Architecture=armhf -o APT::Architectures::=armhf -o "Dir::State::Lists=$state/lists"
          -o "Dir::Cache=$state/cache" -o Dir::State::status=/dev/null)
apt-get "${apt_opts[@]}" update >/dev/null
(cd "$state/debs" && apt-get "${apt_opts[@]}" download "${pkgs[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
for deb in "$state/debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
# Absolute links (libz.so -> /lib/...) would point into the host: make them relative to DIR.
find "$dir" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    target="$dir$(readlink "$link")"
    ln -sfn "$(realpath --relative-to="$(dirname "$link")" "$target")" "$link"
done
for h in png.h turbojpeg.h httplib.h event2/event.h arm-linux-gnueabihf/tiffio.h; do
    [ -e "$dir/usr/include/$h" ] || { echo "armhf-libs: $h for armhf could not be fetched" >&2; exit 1; }
done
echo "${pkgs[*]}" >"$dir/.complete"
echo "armhf libraries unpacked into $dir: ${pkgs[*]}"
