#!/usr/bin/env bash
# nginx in front of the hub, for real: Debian's nginx runs packaging/nginx/teskimgnet-hub.conf (only
# its file paths changed) with a certificate made here by openssl, in front of teskimgnet-hub --server
# (or, while the hub is not built, teskimgnet-web: the same paths), with teskimgnetsrv and a publisher
# behind that. curl checks over TLS, verifying the certificate: the page, a stream and a PNG snapshot
# come through with the right login and are refused (401) without it or with a wrong one; plain HTTP
# is sent to HTTPS; and with the hub, many requests for one JPEG snapshot cost the hub one fetch (the
# cache). Runs in private namespaces of its own (it takes ports 80, 443, 2002, 8080 and the FIFO).
#
# Usage: tests/nginx/front.sh [BUILD]      (default build; root, nginx, openssl, curl)
# Exit: 0 passed, 1 failed, 77 skipped (no nginx, or neither hub nor web built).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)

if [ -z "${TESKIMGNET_NGINX_NS:-}" ]; then
    for c in nginx openssl curl; do
        command -v "$c" >/dev/null || { echo "nginx-front: SKIPPED: $c is not installed"; exit 77; }
    done
    export TESKIMGNET_NGINX_NS=1
    exec "$top/scripts/in-private-ns.sh" "$0" "$build"
fi

if [ -x "$build/teskimgnet-hub" ]; then
    front=hub
elif [ -x "$build/teskimgnet-web" ]; then
    front=web
    echo "nginx-front: no teskimgnet-hub in $build: testing against teskimgnet-web (no JPEG snapshot, no cache check)"
else
    echo "nginx-front: SKIPPED: neither teskimgnet-hub nor teskimgnet-web in $build"
    exit 77
fi

dir=$(mktemp -d /tmp/teskimgnet-nginx.XXXXXX)
pids=()
cleanup() {
    local p
    [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    # nginx's master ends its workers itself; wait for it so that nothing outlives the test.
    for _ in $(seq 50); do [ -f "$dir/nginx.pid" ] || break; sleep 0.1; done
    rm -rf "$dir"
}
trap cleanup EXIT
failures=0
check() { # WHAT EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}

# ---- the certificate and the login -----------------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=teskimgnet test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=fleet.test" -keyout "$dir/hub.key" -out "$dir/hub.csr" 2>/dev/null
printf 'subjectAltName=DNS:fleet.test\nextendedKeyUsage=serverAuth\n' >"$dir/ext"
openssl x509 -req -in "$dir/hub.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/ext" -out "$dir/hub.crt" 2>/dev/null
printf 'viewer:%s\n' "$(openssl passwd -apr1 'right horse')" >"$dir/htpasswd"

# ---- nginx with the example file, its paths moved into the scratch directory ------------------------
mkdir -p "$dir/cache" "$dir/tmp"
sed -e "s|/etc/ssl/teskimgnet-hub/|$dir/|g" -e "s|/etc/nginx/teskimgnet-hub.htpasswd|$dir/htpasswd|" \
    -e "s|/var/cache/nginx/teskimgnet-hub|$dir/cache|" "$top/packaging/nginx/teskimgnet-hub.conf" >"$dir/site.conf"
grep -q "$dir/hub.crt" "$dir/site.conf" && grep -q "$dir/htpasswd" "$dir/site.conf" ||
    { echo "FAIL: the example's certificate or password path moved: update this test"; exit 1; }
cat >"$dir/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 256; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    include $dir/site.conf;
}
EOF
nginx -t -q -c "$dir/nginx.conf" -p "$dir"
nginx -c "$dir/nginx.conf" -p "$dir"

# ---- the device and its front ----------------------------------------------------------------------
"$build/teskimgnetsrv" 40 >/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -p /var/lock/teskimgnetctl ] && break; sleep 0.05; done
"$build/teskimgnet-publish" --pattern 320x240 --fps 25 >/dev/null 2>"$dir/publish.log" &
pids+=($!)
if [ "$front" = hub ]; then
    "$build/teskimgnet-hub" --server 127.0.0.1:2002 --http 127.0.0.1:8080 >"$dir/front.log" 2>&1 &
else
    "$build/teskimgnet-web" --server 127.0.0.1:2002 --listen 127.0.0.1:8080 >"$dir/front.log" 2>&1 &
fi
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:8080/" && break; sleep 0.1; done

url=https://fleet.test
tls=(--silent --show-error --cacert "$dir/ca.crt" --resolve fleet.test:443:127.0.0.1 --resolve fleet.test:80:127.0.0.1)
login=(-u 'viewer:right horse')
code() { curl "${tls[@]}" -o /dev/null -w '%{http_code}' "$@" || true; }

check "page with the login" 200 "$(code "${login[@]}" "$url/")"
check "page without a login" 401 "$(code "$url/")"
check "page with a wrong password" 401 "$(code -u 'viewer:wrong' "$url/")"
check "stream without a login" 401 "$(code --max-time 3 "$url/stream.mjpg")"
check "snapshot without a login" 401 "$(code "$url/snapshot.png")"
check "plain HTTP goes to HTTPS" "301 $url/snapshot.png" \
    "$(curl "${tls[@]}" -o /dev/null -w '%{http_code} %{redirect_url}' http://fleet.test/snapshot.png || true)"
check "no certificate check passes without the CA" 60 \
    "$(curl --silent -o /dev/null --resolve fleet.test:443:127.0.0.1 "$url/" >/dev/null 2>&1; echo $?)"

# The snapshot: a PNG of the pattern's size.
curl "${tls[@]}" "${login[@]}" -D "$dir/snap.head" -o "$dir/snap.png" "$url/snapshot.png" || true
check "snapshot with the login is a PNG" "89504e47" "$(head -c 4 "$dir/snap.png" | od -An -tx1 | tr -d ' \n')"
check "snapshot's image size" "320x240" "$(sed -n 's/^[Xx]-[Ii]mage-[Ss]ize: *\([0-9x]*\).*/\1/p' "$dir/snap.head")"

# The stream, unbuffered: several JPEG parts within 3 s, the first of them within one.
curl "${tls[@]}" "${login[@]}" --max-time 3 -o "$dir/stream" -w '%{time_starttransfer}\n' "$url/stream.mjpg" \
    >"$dir/stream.time" 2>/dev/null || true
parts=$(grep -ac 'Content-Type: image/jpeg' "$dir/stream" || true)
check "stream through TLS: at least 10 frames in 3 s" yes "$([ "$parts" -ge 10 ] && echo yes || echo "no ($parts)")"
check "stream's first bytes within 1 s" yes "$(awk '{print ($1 < 1.0) ? "yes" : "no (" $1 " s)"}' "$dir/stream.time")"

# The cache: 20 viewers of one JPEG snapshot at once, the hub asked once.
if [ "$front" = hub ]; then
    : >"$dir/access.log"
    curls=()
    for i in $(seq 20); do
        curl "${tls[@]}" "${login[@]}" -o "$dir/jpg$i" -D "$dir/jpg$i.head" "$url/snapshot.jpg?step=2" &
        curls+=($!)
    done
    wait "${curls[@]}" || true
    ok=0
    for i in $(seq 20); do [ "$(head -c 2 "$dir/jpg$i" | od -An -tx1 | tr -d ' \n')" = ffd8 ] && ok=$((ok + 1)); done
    check "20 JPEG snapshots at once, all JPEG" 20 "$ok"
    misses=$(grep -il '^X-Cache-Status: MISS' "$dir"/jpg*.head | wc -l)
    check "20 JPEG snapshots at once cost the hub one fetch" 1 "$misses"
else
    echo "skip: the JPEG snapshot cache (teskimgnet-web has no snapshot.jpg)"
fi

if [ "$failures" -gt 0 ]; then
    echo "nginx-front: $failures checks failed; nginx's log:"
    tail -20 "$dir/error.log" || true
    exit 1
fi
echo "nginx-front: passed (front: $front)"
