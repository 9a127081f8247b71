#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake --preset default >/dev/null
cmake --build --preset default --target rp-nowplaying >/dev/null
exec build/default/bin/rp-nowplaying
