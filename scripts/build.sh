#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the program as the README's install recipe does, in build/, and only what has
# changed since the last build. The output goes to standard error; a failed build ends the
# script with the build's status.
#
#   scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# A build directory already configured keeps its generator and settings; the build itself
# configures again when a CMakeLists.txt changed.
if [ ! -f build/CMakeCache.txt ]; then
    cmake -B build -G Ninja >&2
fi
cmake --build build --target rp-nowplaying >&2
