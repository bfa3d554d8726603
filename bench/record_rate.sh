#!/usr/bin/env bash
# teskimgnet-record at the server's pause 0 against one plain client (teskimgnet-grab), writing to a
# tmpfs: replies received per second by each, pages the recorder wrote, and replies it could not keep
# for a disk (here, memory) behind. 640 x 480 grey and 1920 x 1080 RGB test patterns, uncompressed and
# deflate. Runs in private mount and network namespaces of its own (scripts/in-private-ns.sh), as
# root or where user namespaces are allowed, so it runs beside a server of yours.
#
#   bench/record_rate.sh [BUILD_DIR]        (default build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
[ -x "$build/teskimgnet-record" ] || { echo "no $build/teskimgnet-record (built with libtiff?)" >&2; exit 1; }
if [ -z "${TESKIMGNET_BENCH_INSIDE:-}" ]; then
    TESKIMGNET_BENCH_INSIDE=1 exec "$top/scripts/in-private-ns.sh" "$0" "$build"
fi

work=$(mktemp -d)
mount -t tmpfs -o size=6g tmpfs "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; umount "$work"; rmdir "$work"' EXIT
"$build/teskimgnetsrv" 0 >/dev/null 2>&1 &
until [ -p /var/lock/teskimgnetctl ]; do sleep 0.05; done
now() { date +%s.%N; }

echo "| image | plain client replies/s | recorder replies/s | pages written/s | MB/s written | replies not recorded | compression |"
echo "|---|---|---|---|---|---|---|"
for row in "640x480 gray8 3000" "1920x1080 rgb 300"; do
    read -r size type n <<<"$row"
    "$build/teskimgnet-publish" --pattern "$size" --type "$type" --fps 30 >"$work/publish.out" &
    pub=$!
    until grep -q published "$work/publish.out"; do sleep 0.05; done
    plain=$("$build/teskimgnet-grab" -n "$n" --stats -o "$work/last.raw" 2>&1 | sed -n 's/.*: \([0-9.]*\) replies\/s.*/\1/p')
    for compression in none deflate; do
        t0=$(now)
        err=$("$build/teskimgnet-record" --frames "$n" --compress "$compression" -o "$work/rec.tiff" 2>&1 || true)
        t1=$(now)
        dropped=$(sed -n 's/.* \([0-9]*\) replies were not recorded.*/\1/p' <<<"$err")
        dropped=${dropped:-0}
        bytes=$(stat -c %s "$work/rec.tiff")
        awk -v s="$size $type" -v p="$plain" -v n="$n" -v d="$dropped" -v t="$(echo "$t1 - $t0" | bc)" -v b="$bytes" -v c="$compression" \
            'BEGIN { printf "| %s | %.0f | %.0f | %.0f | %.0f | %d of %d | %s |\n", s, p, (n + d) / t, n / t, b / t / 1e6, d, n + d, c }'
        rm -f "$work/rec.tiff"
    done
    kill $pub
    wait $pub || true
done
