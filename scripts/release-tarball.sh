#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes a release's tarball, the Debian package's orig tarball, from a commit of this
# repository: `git archive` of the tag (its files in git's order, each at the commit's time,
# owned by root), without debian/, which travels in the package's own tarball, compressed by
# `gzip -9n` (no name, no time), so that the same tag always gives the same bytes.
#
#   scripts/release-tarball.sh REV [OUTDIR]
#
# REV is a tag vX.Y.Z, whose X.Y.Z must be the version in CMakeLists.txt and in
# debian/changelog at that tag, or any commit, for a trial build. Writes
# OUTDIR/rp-nowplaying_X.Y.Z.orig.tar.gz (OUTDIR defaults to build/release) and prints its path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { sed -n '8,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
rev=$1
out=${2:-$root/build/release}
git=(git -c safe.directory='*' -C "$root")

commit=$("${git[@]}" rev-parse --verify --quiet "$rev^{commit}") \
    || { echo "release-tarball: no commit $rev" >&2; exit 1; }
version=$("${git[@]}" show "$commit:CMakeLists.txt" \
    | sed -n 's/^project(rp-nowplaying VERSION \([^ ]*\) .*/\1/p')
[ -n "$version" ] || { echo "release-tarball: no version in CMakeLists.txt at $rev" >&2; exit 1; }
packaged=$("${git[@]}" show "$commit:debian/changelog" | sed -n '1s/^rp-nowplaying (\([^-)]*\)-[^)]*).*/\1/p')
if [ "$packaged" != "$version" ]; then
    echo "release-tarball: debian/changelog at $rev names $packaged, CMakeLists.txt $version" >&2
    exit 1
fi
if [[ $rev == v* ]] && [ "${rev#v}" != "$version" ]; then
    echo "release-tarball: the tag $rev is not the version $version of CMakeLists.txt" >&2
    exit 1
fi

mkdir -p "$out"
tarball=$out/rp-nowplaying_$version.orig.tar.gz
"${git[@]}" archive --format=tar --prefix="rp-nowplaying-$version/" "$commit" -- . ':(exclude)debian' \
    | gzip -9n >"$tarball.part"
mv "$tarball.part" "$tarball"
echo "$tarball"
