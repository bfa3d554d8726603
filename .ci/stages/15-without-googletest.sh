#!/usr/bin/env bash
# Without GoogleTest, or with GoogleTest but without GoogleMock (a Debian package of its own), a test
# run must fail with a message that says how to get them, never pass with no test run nor stop at a
# CMake error. Configure only: the one test that says so needs no build. A few seconds.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expect_refusal() {  # NAME CMAKE-ARG...
    local name=$1
    shift
    if ! cmake -S . -B "$work/$name" -DTESKIMGNET_PYTHON=OFF "$@" >"$work/$name.cmake" 2>&1; then
        echo "$name: configuring failed:"
        cat "$work/$name.cmake"
        exit 1
    fi
    if ctest --test-dir "$work/$name" -R '^TestsNeedGoogleTest$' --output-on-failure >"$work/$name.out" 2>&1; then
        echo "$name: the test run passed"
        exit 1
    fi
    if ! grep -q "apt-get install libgtest-dev libgmock-dev" "$work/$name.out"; then
        echo "$name: the failing run does not say how to get GoogleTest:"
        cat "$work/$name.out"
        exit 1
    fi
    echo "$name: refused as it should be"
}

expect_refusal no-googletest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON

# GoogleTest's own config files, without GoogleMock's beside them (as with libgtest-dev alone), in a
# prefix laid out like the real one: the files find the libraries and headers relative to themselves.
gtest_dir=$(dirname "$(dpkg -L libgtest-dev | grep '/GTestConfig.cmake$' | head -n 1)")
prefix=$(readlink -f "$gtest_dir/../../../..")
rel=${gtest_dir#"$prefix"/}
fake="$work/prefix/$rel"
mkdir -p "$fake"
cp "$gtest_dir"/GTest*.cmake "$fake/"
ln -s "$prefix/include" "$work/prefix/include"
for lib in "$gtest_dir"/../../libgtest*.a; do ln -s "$(readlink -f "$lib")" "$fake/../../"; done
expect_refusal no-googlemock -DGTest_DIR="$fake"
