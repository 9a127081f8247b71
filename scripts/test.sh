#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: two builds of the Debian package that must be the same bytes, a
# bounded fuzzing run of the decoder and of the fetch helper's answer, the whole suite in a
# normal and an ASan+UBSan build, the window, clock, helper and sandbox tests under TSan, the
# rows that wait on the fetch's shipped bounds once, in the normal build, and the soak in each build.
#
#   scripts/test.sh [--quick]
#
# --quick: the format check, the normal build and its suite alone, the soak and the rows that
# wait on the fetch's shipped bounds left out: what a change needs first, in minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
    --quick) quick=true ;;
    "") ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
scripts/deps.sh test

# One style for every C++ file, as .clang-format writes it; Debian 12's clang-format 14 and
# Debian 13's 19 agree on every file.
echo "== format: $(clang-format --version)"
unformatted=$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1 | grep -oE '^[^:]+\.(cpp|h)' | sort -u || true)
if [ -n "$unformatted" ]; then
    echo "These files stray from .clang-format:" >&2
    echo "$unformatted" >&2
    echo "Fix them with: clang-format -i \$(git ls-files '*.cpp' '*.h')" >&2
    exit 1
fi

# Each side of the program includes only the headers it may.
scripts/check-includes.sh

# Many tests spend their time waiting on a server's silence, not on a core. RP_TEST_JOBS, and
# CMake's CMAKE_BUILD_PARALLEL_LEVEL for the builds, say otherwise on a shared machine.
jobs=${RP_TEST_JOBS:-$(( $(nproc) * 2 > 8 ? $(nproc) * 2 : 8 ))}

# A warning fails these builds only: a packager's build never stops on one.
if $quick; then
    echo "== build: default"
    cmake --preset default -DRP_DEVELOPER_MODE=ON -DBUILD_TESTING=ON -DRP_REQUIRE_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
    cmake --build --preset default
    echo "== tests: default"
    exec ctest --preset default -j "$jobs"
fi
for preset in default asan tsan; do
    echo "== build: $preset"
    cmake --preset "$preset" -DRP_DEVELOPER_MODE=ON -DBUILD_TESTING=ON -DRP_REQUIRE_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
    cmake --build --preset "$preset"
done

echo "== reproducible package: two builds of the .deb, compared byte for byte"
scripts/check-reproducible.sh

# The fuzzing goes first; its log is long and the test summaries belong at the end.
echo "== fuzzing the decoder and the helper's answer (log: build/fuzz/fuzz.log)"
mkdir -p build/fuzz
if ! tests/fuzz/run-fuzz.sh 60 >build/fuzz/fuzz.log 2>&1; then
    tail -n 40 build/fuzz/fuzz.log
    exit 1
fi
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' build/fuzz/fuzz.log || true

# The presets leave out the soak and the rows that wait on the fetch's shipped bounds. Those
# rows run here, in the default build alone; their cost starts them first, beside the rest.
echo "== tests: default, with the fetch's shipped bounds"
ctest --preset default -j "$jobs" -LE '^soak$'
echo "== tests: asan"
ctest --preset asan -j "$jobs"
echo "== tests: tsan (window, clock, the fetch helper and its sandbox)"
ctest --preset tsan -j "$jobs" -L 'window|helper'

# The soak starts and ends the program two hundred times in each build.
echo "== soak: default, asan, tsan"
for preset in default asan tsan; do
    ctest --preset "$preset-soak"
done

