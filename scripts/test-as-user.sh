#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the default build's tests as an ordinary user would: makes a user for the run, clones
# the project at HEAD into its home, builds the default preset there and runs its suite as
# that user, then removes the user and its home. Run it as root, after scripts/deps.sh test.
#
#   scripts/test-as-user.sh [CTEST-ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "run it as root: it makes a user for the run" >&2; exit 1; }
repo=$(pwd)
sha=$(git -c safe.directory='*' rev-parse --verify HEAD)
user=rp-test-$$
home=/home/$user

cleanUp()
{
    userdel --remove "$user" 2>/dev/null || true
    rm -rf --one-file-system "$home"
}
trap cleanUp EXIT
trap 'exit 130' INT TERM

useradd --create-home --home-dir "$home" --shell /bin/bash --user-group "$user"
git -c safe.directory='*' clone --quiet --no-local --no-checkout "$repo" "$home/rp-nowplaying"
git -C "$home/rp-nowplaying" checkout --quiet --detach "$sha"
chown -R "$user:$user" "$home/rp-nowplaying"
# As scripts/test.sh runs them, unless RP_TEST_JOBS says how many.
jobs=${RP_TEST_JOBS:-$(( $(nproc) * 2 > 8 ? $(nproc) * 2 : 8 ))}
echo "== as the user $user: build and tests of the default preset at ${sha:0:12}"
# A login's environment, not root's: its own HOME, and nothing of this shell's. In a PID
# namespace of its own, so that whatever the user's run leaves behind ends with it; the
# namespace ends with unshare, which is killed if this script is stopped.
unshare --pid --fork --mount-proc --kill-child -- runuser -u "$user" -- \
    env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
    sh -c 'cd "$HOME/rp-nowplaying" &&
        cmake --preset default -DRP_REQUIRE_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null &&
        cmake --build --preset default -j "$1" &&
        shift && ctest --preset default "$@"' sh "$jobs" -j "$jobs" "$@" &
run=$!
trap 'kill -KILL "$run" 2>/dev/null; exit 130' INT TERM
wait "$run"
