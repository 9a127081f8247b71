#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, from Debian's archive, whatever the chosen set needs and is missing:
#   run:  building and running the program, and its demo against a local stand-in
#   test: the above, plus every tool the test suite uses
#   bench: what bench/run.py needs beyond building: Xvfb, Xlib for its probe, curl to time
#          the fetch alone
#   ci:   the test set, plus what .ci/run makes its fresh Debian roots with
# Silent when everything is present. With --list first, it prints the set's packages instead,
# one a line, for a root made elsewhere.
set -euo pipefail
list=false
if [ "${1:-}" = --list ]; then
    list=true
    shift
fi

run_packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-wayland qt6-gtk-platformtheme libcurl4-openssl-dev libssl-dev libseccomp-dev libxcb1-dev libdbus-1-dev ca-certificates
    openssl python3
)
test_packages=(
    "${run_packages[@]}"
    libgtest-dev nlohmann-json3-dev
    clang libclang-rt-dev clang-format
    openssl nginx python3 locales procps
    xvfb xauth xdotool x11-utils xclip imagemagick libx11-dev
    fonts-dejavu-core fonts-noto-cjk fonts-noto-color-emoji
    desktop-file-utils appstream lintian build-essential dpkg-dev debhelper diffoscope devscripts librsvg2-bin
    dbus at-spi2-core python3-pyatspi python3-gi weston
)
ci_packages=(
    "${test_packages[@]}"
    debootstrap mmdebstrap
)
bench_packages=(
    "${run_packages[@]}"
    xvfb libx11-dev curl procps
)

case "${1:-}" in
    run) wanted=("${run_packages[@]}") ;;
    test) wanted=("${test_packages[@]}") ;;
    bench) wanted=("${bench_packages[@]}") ;;
    ci) wanted=("${ci_packages[@]}") ;;
    *) echo "usage: $0 [--list] run|test|bench|ci" >&2; exit 2 ;;
esac
if $list; then
    printf '%s\n' "${wanted[@]}"
    exit 0
fi

missing=()
for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
