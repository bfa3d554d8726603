#!/usr/bin/env bash
# The whole suite, end-to-end tests and soak included, with every program built with AddressSanitizer
# and UndefinedBehaviorSanitizer: the server and the tools that the tests start are instrumented too.
# The first report ends the program that made it with status 86, which no program of ours uses, so
# the test that ran it fails; every report is also kept in a file, so that a report from a child whose
# status no test looks at still fails this stage. (The two runtimes share these common flags; UBSan's
# settings win, so both name the same status and place.)
set -euo pipefail
scripts/apt-ensure.sh clang libclang-rt-14-dev

build=build-ci-san
CXX=clang++ cmake -S . -B "$build" -DTESKIMGNET_SANITIZE=ON -DTESKIMGNET_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# allocator_may_return_null: an allocation that fails returns null as it does without ASan, so the
# paths that handle it (the reply buffer's -10) are what runs.
export ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:allocator_may_return_null=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=86:print_stacktrace=1:log_path=$reports/asan"

status=0
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300 || status=$?

if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    for f in "$reports"/*; do
        echo "---- $f"
        cat "$f"
    done
    exit 1
fi
exit "$status"
