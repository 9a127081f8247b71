#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the program in build/, the directory of the README's install recipe, and runs it.
# The build's progress and errors go to standard error, so that standard output is the
# program's alone; a failed build ends the script with the build's status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
scripts/build.sh
exec build/bin/rp-nowplaying
