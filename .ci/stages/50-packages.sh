#!/usr/bin/env bash
# The .deb packages for amd64 (from make test's build, build-ci) and armhf (from the armhf stage's,
# build-ci-armhf): both hold the same files, for their own architecture, each a copyright file and a
# changelog, Depends that cover every library its programs load, and none of lintian's errors. The
# amd64 ones are then
# installed with dpkg into a throw-away copy of this system (an overlay over /, in private mount and
# network namespaces) and used there: tests/packages/installed.sh. The example producer is also
# built against a `cmake --install` under another prefix.
set -euo pipefail
t=$SECONDS
scripts/apt-ensure.sh systemd groff-base binutils qemu-user lintian

native=build-ci
cross=build-ci-armhf
[ -d "$native" ] || make build BUILD="$native" CMAKE_ARGS="-DTESKIMGNET_WERROR=ON"
[ -f "$cross/CMakeCache.txt" ] || { echo "$cross is missing: .ci/stages/40-armhf.sh builds it" >&2; exit 1; }
cmake --build "$cross" -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packages: $*" >&2; exit 1; }

# docs/device.md shows the example producer as it is.
python3 -c 'import sys; sys.exit(open("examples/producer/producer.cpp").read() not in open("docs/device.md").read())' ||
    fail "docs/device.md does not show examples/producer/producer.cpp as it is"

# ---- the packages of both architectures ---------------------------------------------------------
for pair in amd64:x86_64-linux-gnu:$native armhf:arm-linux-gnueabihf:$cross; do
    IFS=: read -r arch triplet build <<<"$pair"
    rm -rf "$build/packages"
    cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >/dev/null
    mkdir -p "$work/$arch"
    for deb in "$build"/packages/*.deb; do
        name=$(dpkg-deb -f "$deb" Package)
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
        # The multiarch directory named alike for both, to compare them.
        dpkg-deb -c "$deb" | awk '{print $6}' | sed "s|^|$name |; s|/$triplet/|/TRIPLET/|" >>"$work/$arch.files"
        dpkg-deb -x "$deb" "$work/$arch/root"
        cp "$deb" "$work/$arch/"
    done
    sort -o "$work/$arch.files" "$work/$arch.files"
    echo "$arch: $(cd "$work/$arch" && echo *.deb)"
done
# The Python package is built for the build machine's interpreter only.
grep -q '^python3-teskimgnet ' "$work/armhf.files" && fail "an armhf python3-teskimgnet was made"
diff <(grep -v '^python3-teskimgnet ' "$work/amd64.files") "$work/armhf.files" ||
    fail "the amd64 and armhf packages hold different files"
grep -Eq '^python3-teskimgnet \./usr/lib/python3[.0-9]*/dist-packages/teskimgnet/__init__\.py$' "$work/amd64.files" ||
    fail "no python3-teskimgnet holds the package teskimgnet"
for f in usr/sbin/teskimgnetsrv usr/lib/systemd/system/teskimgnetsrv.service usr/lib/sysusers.d/teskimgnet.conf \
         usr/share/man/man8/teskimgnetsrv.8.gz usr/bin/teskimgnet-grab usr/bin/teskimgnet-publish \
         usr/bin/teskimgnet-record usr/share/man/man1/teskimgnet-record.1.gz \
         usr/bin/teskimgnet-web usr/share/man/man1/teskimgnet-web.1.gz usr/lib/TRIPLET/pkgconfig/teskimgnet.pc \
         usr/lib/TRIPLET/cmake/teskimgnet/teskimgnetConfig.cmake usr/lib/TRIPLET/libteskimgnet_producer.a; do
    grep -q " ./$f$" "$work/amd64.files" || fail "no package holds /$f"
done
for name in $(cut -d' ' -f1 "$work/amd64.files" | sort -u); do
    for f in copyright changelog.gz; do
        grep -q "^$name ./usr/share/doc/$name/$f$" "$work/amd64.files" || fail "$name has no /usr/share/doc/$name/$f"
    done
done

# Each package's Depends name the package of every library its programs and modules load (here,
# for amd64, where dpkg knows which package holds each; armhf's are declared alike).
for deb in "$work"/amd64/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    depends=" $(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g' | tr '\n' ' ') "
    mkdir -p "$work/one" && rm -rf "$work/one"/* && dpkg-deb -x "$deb" "$work/one"
    while IFS= read -r elf; do
        for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !p {p = $NF} END {print p}')
            [ -n "$path" ] || fail "$name: ${elf#"$work/one"} needs $lib, which this machine does not have"
            # dpkg knows a library by the path its package ships, /lib or /usr/lib (merged /usr).
            real=$(readlink -f "$path")
            owner=$({ dpkg -S "$real" "${real#/usr}" 2>/dev/null || true; } | sed -n '1s/:.*//p')
            [ -n "$owner" ] || fail "$name: no package holds $real"
            [[ $depends == *" $owner "* ]] || fail "$name: ${elf#"$work/one"} needs $lib from $owner, not in its Depends:$depends"
        done
    done < <(find "$work/one" -type f -exec sh -c 'head -c4 "$1" | grep -q ELF' sh {} \; -print)
done

# lintian: no error; its warnings are shown (docs/device.md lists those a local build cannot avoid).
for arch in amd64 armhf; do
    status=0
    out=$(lintian --fail-on error --tag-display-limit 0 "$work/$arch"/*.deb 2>&1) || status=$?
    grep -v '^running with root privileges' <<<"$out" | sed "s/^/lintian $arch: /" || true
    [ $status -eq 0 ] || fail "lintian found errors in the $arch packages"
done
for prog in usr/sbin/teskimgnetsrv usr/bin/teskimgnet-grab usr/bin/teskimgnet-publish usr/bin/teskimgnet-record \
            usr/bin/teskimgnet-web; do
    readelf -h "$work/amd64/root/$prog" | grep -q 'Machine:.*X86-64' || fail "amd64 /$prog is no x86-64 program"
    readelf -h "$work/armhf/root/$prog" | grep -q 'Machine:.*ARM$' || fail "armhf /$prog is no ARM program"
done
# The packaged ARM server itself, under the emulator: its usage text and status 46.
status=0
qemu-arm -L /usr/arm-linux-gnueabihf "$work/armhf/root/usr/sbin/teskimgnetsrv" -h >"$work/usage" || status=$?
[ $status -eq 46 ] && grep -q TeskImgNetSrv "$work/usage" || fail "the armhf server's usage: status $status"

echo "packages: made and compared in $((SECONDS - t)) s"
t=$SECONDS

# ---- installed and used, in a throw-away copy of this system ------------------------------------
# Everything dpkg, useradd and the programs write lands in the overlay's upper layer in $work.
unshare --mount --net --propagation private bash -euo pipefail -c '
    work=$1 src=$2
    m=$work/merged
    mkdir -p "$work/upper" "$work/ovl" "$m"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovl" "$m"
    mount --rbind /dev "$m/dev"
    mount -t proc proc "$m/proc"
    for d in /tmp /run/lock /dev/shm; do mount -t tmpfs -o mode=1777 tmpfs "$m$d"; done
    mkdir -p "$m/run/teskimgnet-src" && mount --bind -o ro "$src" "$m/run/teskimgnet-src"
    mkdir -p "$m/run/teskimgnet-debs" && cp "$work"/amd64/*.deb "$m/run/teskimgnet-debs/"
    ip link set lo up
    chroot "$m" /run/teskimgnet-src/tests/packages/installed.sh /run/teskimgnet-debs /run/teskimgnet-src
' packages "$work" "$PWD"

echo "packages: installed and used in $((SECONDS - t)) s"
t=$SECONDS

# ---- the example against a `cmake --install` under another prefix ---------------------------------
cmake --install "$native" --prefix "$work/prefix" >/dev/null
cmake -S examples/producer -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >/dev/null
cmake --build "$work/example" >/dev/null
# shellcheck disable=SC2046
pc=$(dirname "$(find "$work/prefix" -name teskimgnet.pc)")
g++ -std=c++20 -o "$work/example/pc" examples/producer/producer.cpp \
    $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs teskimgnet)
echo "example producer built against $work/prefix with find_package and with pkg-config in $((SECONDS - t)) s"
