#!/usr/bin/env bash
# `make run`: builds only the server, quietly, and runs it in the foreground until Ctrl-C.
# Usage: scripts/make-run.sh BUILD_DIR JOBS [SERVER_ARG...]; CMAKE_ARGS from the environment.
# The configure and build output goes to BUILD_DIR/make-run.log and is shown only when a step fails.
set -euo pipefail
build=$1 jobs=$2
shift 2
cd "$(dirname "$0")/.."
mkdir -p "$build"
log=$build/make-run.log
: >"$log"

quietly() {
    if ! "$@" >>"$log" 2>&1; then
        echo
        cat "$log" >&2
        echo "make run: failed: $* (output above, also in $log)" >&2
        exit 1
    fi
}

scripts/ensure-deps.sh
start=$SECONDS
printf 'Building teskimgnetsrv ...'
# shellcheck disable=SC2086 # CMAKE_ARGS holds several words
[ -f "$build/CMakeCache.txt" ] || quietly cmake -S . -B "$build" ${CMAKE_ARGS:-}
quietly cmake --build "$build" --target teskimgnetsrv -j "$jobs"
echo " done in $((SECONDS - start)) s (log: $log)."

# Whether process $1 holds a socket listening on TCP port 2002 (07D2), from /proc alone.
listens() {
    local socks
    socks=$(find /proc/"$1"/fd -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
    [ -n "$socks" ] && awk -v s="$socks" 'BEGIN { n = split(s, a, "\n"); for (i = 1; i <= n; i++) mine[a[i]] = 1 }
        $4 == "0A" && $2 ~ /:07D2$/ && ($10 in mine) { f = 1 } END { exit !f }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# The server handles Ctrl-C itself (it removes its FIFO and ends by the signal); this shell only
# ignores it, so that the end by Ctrl-C, the normal one here, does not read as make's failure.
trap '' INT
"$build/teskimgnetsrv" "$@" &
srv=$!
# The line once the server listens, and none when it ends first: its own message says why.
while kill -0 "$srv" 2>/dev/null; do
    if listens "$srv"; then
        echo "teskimgnetsrv listens on port 2002 (producers: /var/lock/teskimgnetctl); Ctrl-C stops it."
        break
    fi
    sleep 0.05
done
rc=0
wait "$srv" || rc=$?
[ "$rc" -eq 130 ] && exit 0
exit "$rc"
