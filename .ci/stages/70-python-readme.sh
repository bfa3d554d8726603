#!/usr/bin/env bash
# The README's Python set-up as written, on a fresh copy of the tree, and then its two examples run
# against the package it installed, without PYTHONPATH. It all runs in a private mount namespace in
# which /usr/local is an overlay, so the install lands in a scratch directory and the machine's
# /usr/local stays as it was.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the README's set-up (which installs) skipped"
    exit 0
fi
top=$PWD
work=$(mktemp -d /tmp/teskimgnet-readme.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The files git knows, as a checkout has them: no build trees, no caches.
mkdir "$work/tree" "$work/upper" "$work/overlay-work"
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$work/tree"

# The commands of the set-up's shell block, exactly as the README has them.
awk '/^### Set-up$/ {s = 1} s && /^```sh$/ {b = 1; next} b && /^```$/ {exit} b {print}' docs/python.md >"$work/setup.sh"
[ -s "$work/setup.sh" ] || { echo "no set-up commands found in docs/python.md" >&2; exit 1; }
echo "-- the README's set-up:"
cat "$work/setup.sh"

unshare --mount --propagation private bash -euo pipefail -c '
    work=$1
    mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$work/upper,workdir=$work/overlay-work" /usr/local
    cd "$work/tree"
    if env -u PYTHONPATH /usr/bin/python3 -c "import teskimgnet" 2>/dev/null; then
        echo "teskimgnet is installed on this machine already: not a fresh machine" >&2
        exit 1
    fi
    start=$SECONDS
    env -u PYTHONPATH bash -ex "$work/setup.sh"
    echo "-- set-up: $((SECONDS - start)) s"
    env -u PYTHONPATH TESKIMGNET_README_INSTALLED=1 TESKIMGNETSRV_BIN="$PWD/build/teskimgnetsrv" \
        PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -v -p no:cacheprovider python/tests/test_readme_examples.py
' readme-setup "$work"
