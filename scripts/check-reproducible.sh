#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the Debian package is reproducible: builds it twice from this tree as the README
# says (cmake, cmake --build, cpack -G DEB; the programs only, not the tests), in two build
# directories, one in the tree and one outside it, one after the other, under different umasks
# and time zones, and compares the two .deb files byte for byte. Then it builds a tarball of the
# last commit, as `git archive` makes release tarballs, unpacked in two directories, and checks
# that both give the clone's bytes. Where two packages differ it names the members and files
# that do, and leaves diffoscope's whole report in build/reproducible/diffoscope.txt. It also
# checks the package's times (the last commit's by default, the packager's SOURCE_DATE_EPOCH
# when set) and that no build prints a warning.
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

# build NAME SOURCE DIRECTORY UMASK TZ: configures, builds and packs there, with no warning;
# prints the .deb's path.
build() {
    local name=$1 source=$2 dir=$3 log=$work/$1.log
    if ! (
        umask "$4"
        export TZ=$5
        cmake -S "$source" -B "$dir" -G Ninja -DBUILD_TESTING=OFF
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

echo "building the package twice (logs: $work/*.log)"
one=$(build one "$root" "$work/one" 022 UTC0)
# The second outside the tree, in the temporary directory, often on another file system.
outside=$(mktemp -d "${TMPDIR:-/tmp}/rp-reproducible.XXXXXX")
trap 'rm -rf "$outside"' EXIT
two=$(build two "$root" "$outside/second-build" 077 Pacific/Kiritimati)
expectSame "$one" "$two" "two builds of the same tree"
echo "identical: $(sha256sum "$one" | cut -d' ' -f1)  $(basename "$one")"

# A tarball has no .git, and `git archive` gives each of its files the commit's time.
echo "building a git archive tarball of the last commit twice, unpacked in two directories"
for name in tarball-one tarball-two; do
    mkdir "$outside/$name"
    git archive --prefix=rp-nowplaying/ HEAD | tar -x -C "$outside/$name"
done
source=$outside/tarball-one/rp-nowplaying
tarballOne=$(build tarball-one "$source" "$source/build" 022 UTC0)
source=$outside/tarball-two/rp-nowplaying
tarballTwo=$(build tarball-two "$source" "$source/build" 077 Pacific/Kiritimati)
# With changes not yet committed the tree is not the commit, and only the tarballs can agree.
if git diff --quiet HEAD --; then
    expectSame "$one" "$tarballOne" "a clone and a tarball of the last commit"
    expectSame "$one" "$tarballTwo" "a clone and a tarball of the last commit"
    echo "identical: the tarball's package and the clone's"
else
    expectSame "$tarballOne" "$tarballTwo" "two builds of the same tarball"
    echo "identical: the tarball's two packages (not compared with this tree's: it has uncommitted changes)"
fi

commit=$(git log -1 --format=%ct)
expectTimes "$one" "$commit" "the last commit's time"
expectTimes "$tarballOne" "$commit" "the last commit's time"
# A packager's own time wins over the commit's.
(cd "$work/one" && SOURCE_DATE_EPOCH=1234567890 cpack -G DEB -B "$work/packager" >"$work/packager.log" 2>&1)
expectTimes "$(ls "$work"/packager/*.deb)" 1234567890 SOURCE_DATE_EPOCH
echo "times: the last commit's ($commit), or SOURCE_DATE_EPOCH when set"
