#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the Debian package is reproducible: builds it twice from this tree as the README
# says (cmake, cmake --build, cpack -G DEB; the programs only, not the tests), in two build
# directories, one in the tree and one outside it, one after the other, under different umasks
# and time zones, and compares the two .deb files byte for byte. Where they differ it names the
# members and files that do, and leaves diffoscope's whole report in
# build/reproducible/diffoscope.txt. It also checks the package's times: the last commit's by
# default, the packager's SOURCE_DATE_EPOCH when set, and that neither build prints a warning.
#
#   scripts/check-reproducible.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh test

work=$root/build/reproducible
rm -rf "$work"
mkdir -p "$work"
# What is checked is the default time, the last commit's.
unset SOURCE_DATE_EPOCH

# build NAME DIRECTORY UMASK TZ: configures, builds and packs there, with no warning; prints the
# .deb's path.
build() {
    local name=$1 dir=$2 log=$work/$1.log
    if ! (
        umask "$3"
        export TZ=$4
        cmake -S "$root" -B "$dir" -G Ninja -DBUILD_TESTING=OFF
        cmake --build "$dir"
        cd "$dir" && cpack -G DEB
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
    ls "$dir"/*.deb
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

echo "building the package twice (logs: $work/*.log)"
one=$(build one "$work/one" 022 UTC0)
# The second outside the tree, in the temporary directory, often on another file system.
outside=$(mktemp -d "${TMPDIR:-/tmp}/rp-reproducible.XXXXXX")
trap 'rm -rf "$outside"' EXIT
two=$(build two "$outside/second-build" 077 Pacific/Kiritimati)

if ! cmp -s "$one" "$two"; then
    echo "check-reproducible: two builds of the same tree give different packages:" >&2
    echo "  $one" >&2
    echo "  $two" >&2
    diffoscope --text "$work/diffoscope.txt" "$one" "$two" >/dev/null 2>&1 || true
    # The report's outline names the members and files; a "file list" differs in names, modes
    # or times, as its first lines show.
    echo "They differ in these members and files:" >&2
    grep -E '^(│ ){0,2}├── ' "$work/diffoscope.txt" >&2 || true
    echo "diffoscope's report, first lines (all of it: $work/diffoscope.txt):" >&2
    head -n 60 "$work/diffoscope.txt" | cut -c1-160 >&2
    exit 1
fi
echo "identical: $(sha256sum "$one" | cut -d' ' -f1)  $(basename "$one")"

commit=$(git log -1 --format=%ct)
expectTimes "$one" "$commit" "the last commit's time"
# A packager's own time wins over the commit's.
(cd "$work/one" && SOURCE_DATE_EPOCH=1234567890 cpack -G DEB -B "$work/packager" >"$work/packager.log" 2>&1)
expectTimes "$(ls "$work"/packager/*.deb)" 1234567890 SOURCE_DATE_EPOCH
echo "times: the last commit's ($commit), or SOURCE_DATE_EPOCH when set"
