#!/usr/bin/env bash
# Builds and runs every test: the whole suite in a normal and an ASan+UBSan build, the
# window and clock tests under TSan, and a bounded fuzzing run of the decoder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

# Many tests spend their time waiting on a server's silence, not on a core.
jobs=$(( $(nproc) * 2 > 8 ? $(nproc) * 2 : 8 ))

for preset in default asan tsan; do
    echo "== build: $preset"
    cmake --preset "$preset" -DBUILD_TESTING=ON >/dev/null
    cmake --build --preset "$preset"
done

echo "== tests: default"
ctest --preset default -j "$jobs"
echo "== tests: asan"
ctest --preset asan -j "$jobs"
echo "== tests: tsan (window and clock)"
ctest --preset tsan -j "$jobs" -L window

echo "== fuzzing the decoder"
tests/fuzz/run-fuzz.sh 60
