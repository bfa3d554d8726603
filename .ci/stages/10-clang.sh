#!/usr/bin/env bash
# The code is kept warning-free under clang too: build with it and run its unit tests.
set -euo pipefail
if ! command -v clang++ >/dev/null; then
    echo "clang++ not found: clang build skipped"
    exit 0
fi
CXX=clang++ cmake -S . -B build-ci-clang -DTESKIMGNET_WERROR=ON
cmake --build build-ci-clang -j "$(nproc)"
ctest --test-dir build-ci-clang -L unit -j "$(nproc)" --output-on-failure
