#!/usr/bin/env bash
# Each libFuzzer harness runs for a bounded time, starting from its committed seeds (every seed, the
# regression inputs of earlier crashes included, runs first). New inputs go to a scratch directory;
# a crash or a wrong outcome fails the stage, and libFuzzer prints the input (as Base64) to keep.
set -euo pipefail
scripts/apt-ensure.sh clang libclang-rt-14-dev

build=build-ci-fuzz
seconds=${FUZZ_SECONDS:-20}
harnesses=(loop_fuzzer record_fuzzer imagefile_fuzzer)
CXX=clang++ cmake -S . -B "$build" -DTESKIMGNET_FUZZ=ON -DTESKIMGNET_TESTS=OFF -DTESKIMGNET_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${harnesses[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for h in "${harnesses[@]}"; do
    mkdir -p "$scratch/$h"
    echo "== $h: ${seconds} s from fuzz/corpus/$h"
    status=0
    "$build/fuzz/$h" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$scratch/$h/" "$scratch/$h" "fuzz/corpus/$h" >"$scratch/$h.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$scratch/$h.log"
        echo "$h failed (status $status)"
        exit 1
    fi
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::number_of_executed_units' "$scratch/$h.log"
done
