#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the Debian package is reproducible: builds it twice with dpkg-buildpackage from
# the release tarball of the last commit (scripts/release-tarball.sh) and its debian/, in two
# directories, one in the tree and one outside it, one after the other, under different umasks
# and time zones, the first with the build's tests and the second without (nocheck), and
# compares the two .deb files byte for byte. When the tree has no uncommitted change it also
# builds the tree as it is checked out and compares that too. Where two packages differ it names
# the members and files that do, and leaves diffoscope's whole report in
# build/reproducible/diffoscope.txt. It also checks the package's times (the changelog's by
# default, the packager's SOURCE_DATE_EPOCH when set) and that no build prints a warning.
#
#   scripts/check-reproducible.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh test

work=$root/build/reproducible
rm -rf "$work"
mkdir -p "$work"
# What is checked is the default time, the changelog's.
unset SOURCE_DATE_EPOCH
outside=$(mktemp -d "${TMPDIR:-/tmp}/rp-reproducible.XXXXXX")
trap 'rm -rf "$outside"' EXIT

# unpack DIR: the release tarball of the last commit and its debian/, unpacked in DIR; prints
# the tree's path.
unpack() {
    local tarball
    mkdir -p "$1"
    tarball=$(scripts/release-tarball.sh HEAD "$1")
    tar -xzf "$tarball" -C "$1"
    git archive HEAD debian | tar -x -C "$1"/rp-nowplaying-*/
    echo "$1"/rp-nowplaying-*
}

# build NAME TREE UMASK TZ DEB_BUILD_OPTIONS: builds the binary package there, with no warning;
# prints the .deb's path.
build() {
    local name=$1 tree=$2 log=$work/$1.log
    if ! (
        umask "$3"
        export TZ=$4 DEB_BUILD_OPTIONS=$5
        cd "$tree" && dpkg-buildpackage -b -uc -us
    ) >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "check-reproducible: build $name failed; see $log" >&2
        exit 1
    fi
    # This is the build users run, and a warning in it reads to them as a fault.
    if grep 'warning:' "$log" >&2; then
        echo "check-reproducible: build $name warns; see $log" >&2
        exit 1
    fi
    ls "$(dirname "$tree")"/rp-nowplaying_*.deb
}

# The time in the .deb's first ar member header, which dpkg-deb gives every member.
arTime() {
    tail -c +25 "$1" | head -c 12 | tr -d ' '
}

# Fails unless every member and every file of the .deb carries that time.
expectTimes() {
    local deb=$1 epoch=$2 what=$3 stamp wrong
    if [ "$(arTime "$deb")" != "$epoch" ]; then
        echo "check-reproducible: $deb: ar members at $(arTime "$deb"), not at $what ($epoch)" >&2
        exit 1
    fi
    stamp=$(TZ=UTC0 date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
    wrong=$( (dpkg-deb --ctrl-tarfile "$deb" | TZ=UTC0 tar -tv --full-time
        dpkg-deb --fsys-tarfile "$deb" | TZ=UTC0 tar -tv --full-time) | grep -vF " $stamp " || true)
    if [ -n "$wrong" ]; then
        echo "check-reproducible: $deb: files not at $what ($stamp):" >&2
        echo "$wrong" >&2
        exit 1
    fi
}

# Fails unless the two packages are the same bytes; names what differs.
expectSame() {
    local first=$1 second=$2 what=$3
    if cmp -s "$first" "$second"; then
        return
    fi
    echo "check-reproducible: $what give different packages:" >&2
    echo "  $first" >&2
    echo "  $second" >&2
    diffoscope --text "$work/diffoscope.txt" "$first" "$second" >/dev/null 2>&1 || true
    # The report's outline names the members and files; a "file list" differs in names, modes
    # or times, as its first lines show.
    echo "They differ in these members and files:" >&2
    grep -E '^(│ ){0,2}├── ' "$work/diffoscope.txt" >&2 || true
    echo "diffoscope's report, first lines (all of it: $work/diffoscope.txt):" >&2
    head -n 60 "$work/diffoscope.txt" | cut -c1-160 >&2
    exit 1
}

echo "building the package twice from the release tarball (logs: $work/*.log)"
one=$(build one "$(unpack "$work/one")" 022 UTC0 parallel=8)
# The second outside the tree, in the temporary directory, often on another file system.
two=$(build two "$(unpack "$outside/two")" 077 Pacific/Kiritimati "nocheck parallel=8")
expectSame "$one" "$two" "two builds of the same tarball, with and without the tests,"
echo "identical: $(sha256sum "$one" | cut -d' ' -f1)  $(basename "$one")"

# With changes not yet committed the tree is not the commit, and only the tarballs can agree.
if git diff --quiet HEAD -- && [ -z "$(git status --porcelain --untracked-files=normal -- . ':!build')" ]; then
    mkdir -p "$outside/clone"
    git ls-files -z | tar --null -cf - -T - | tar -xf - -C "$outside/clone"
    clone=$(build clone "$outside/clone" 022 UTC0 "nocheck parallel=8")
    expectSame "$one" "$clone" "a checkout and the tarball of the last commit"
    echo "identical: the checkout's package and the tarball's"
else
    echo "not compared with this tree's: it has uncommitted changes"
fi

changelog=$(dpkg-parsechangelog -STimestamp)
expectTimes "$one" "$changelog" "the changelog's time"
# A packager's own time wins over the changelog's.
packager=$(SOURCE_DATE_EPOCH=1234567890 build packager "$(unpack "$outside/packager")" 022 UTC0 "nocheck parallel=8")
expectTimes "$packager" 1234567890 SOURCE_DATE_EPOCH
echo "times: the changelog's ($changelog), or SOURCE_DATE_EPOCH when set"
