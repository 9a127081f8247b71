#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and checks the Debian package as Debian's own machines would, from the last commit:
#   1. the orig tarball (scripts/release-tarball.sh) and the debian/ directory, unpacked;
#   2. a fresh build root of the release (mmdebstrap --variant=buildd), with the build
#      dependencies of debian/control installed by apt;
#   3. dpkg-buildpackage, source and binary, as a user, in a network namespace of its own
#      that has no network at all;
#   4. lintian --pedantic -I on the .changes, with the release's own lintian;
#   5. autopkgtest on the .changes in another fresh root (mmdebstrap --variant=minbase), with
#      the null runner inside a mount namespace whose root is entered with pivot_root, so that
#      the tests can make the namespaces they need (a chroot refuses user namespaces even to
#      root); apt installs the built packages there as a user would.
# Run it as root on a Debian host with mmdebstrap; it needs the archive, but the build does not.
#
#   scripts/debian-package.sh [--keep] RELEASE      (bookworm or trixie)
#
# Everything it makes is in build/debian-RELEASE/: the packages, the logs, lintian's and
# autopkgtest's output, the window's screenshot; the roots are removed unless --keep.
# Exits 0 when the build, lintian (no error, no warning but those explained below) and every
# autopkgtest row pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/root-namespace.sh"
keep=false
if [ "${1:-}" = --keep ]; then
    keep=true
    shift
fi
[ $# -eq 1 ] || { sed -n '16p' "$0" | sed 's/^# *//' >&2; exit 2; }
release=$1
[ "$(id -u)" -eq 0 ] || { echo "debian-package: run it as root: it makes roots and mounts" >&2; exit 1; }
mirror=http://deb.debian.org/debian

out=$root/build/debian-$release
rm -rf "$out"
mkdir -p "$out/logs"
roots=$(mktemp -d "${TMPDIR:-/var/tmp}/rp-debian-$release.XXXXXX")
mounted=()
cleanup() {
    local dir
    for dir in "${mounted[@]}"; do
        umount --recursive "$dir" 2>/dev/null || umount --recursive --lazy "$dir" || true
    done
    if $keep; then
        echo "the roots stay in $roots"
    else
        rm -rf --one-file-system "$roots"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() {
    echo "== $(date -u +%H:%M:%S) $*"
}
started=$(date +%s)
elapsed() {
    echo "$(($(date +%s) - started)) s"
}

# Runs a logged step; on failure shows the log's end and stops.
logged() {
    local log=$out/logs/$1.log
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "debian-package: failed; see $log" >&2
        exit 1
    fi
}

# makeRoot DIR VARIANT [PACKAGES]: a fresh root of the release, with its archive's updates.
makeRoot() {
    local dir=$1 variant=$2 include=${3:-}
    mmdebstrap --variant="$variant" ${include:+--include="$include"} "$release" "$dir" \
        "deb $mirror $release main" "deb $mirror $release-updates main" \
        "deb ${mirror%/debian}/debian-security $release-security main"
    mountRoot "$dir"
    mounted=("$dir" "${mounted[@]}")
}

# inRoot DIR [--offline] COMMAND...: runs a command as root in the root, entered with
# pivot_root in mount and PID namespaces that end with it; --offline adds a network namespace
# with loopback alone.
inRoot() {
    local dir=$1 network=()
    shift
    if [ "${1:-}" = --offline ]; then
        network=(--net)
        shift
    fi
    pivotInto "$dir" "${network[@]}" -- env -i HOME=/root TERM=dumb LC_ALL=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# The builder as on Debian's machines: a user of its own, with no home.
builder=(setpriv --reuid=2000 --regid=2000 --clear-groups env HOME=/nonexistent)

step "the orig tarball and debian/ of $(git -c safe.directory='*' -C "$root" rev-parse --short HEAD)"
git -c safe.directory='*' -C "$root" diff --quiet HEAD -- \
    || echo "   (the tree has uncommitted changes, which are left out: the last commit is built)"
source=$roots/src
mkdir -p "$source"
tarball=$("$root/scripts/release-tarball.sh" HEAD "$source")
tar -xzf "$tarball" -C "$source"
tree=$(basename "$(echo "$source"/rp-nowplaying-*/)")
git -c safe.directory='*' -C "$root" archive HEAD debian | tar -x -C "$source/$tree"

step "build root: mmdebstrap --variant=buildd $release (log: $out/logs/build-root.log)"
build=$roots/build
logged build-root makeRoot "$build" buildd
cp -a "$source" "$build/src"
chown -R 2000:2000 "$build/src"
step "build dependencies of debian/control (log: $out/logs/build-deps.log)"
logged build-deps inRoot "$build" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get build-dep -y -qq --no-install-recommends /src/$tree"

step "dpkg-buildpackage, offline (log: $out/logs/dpkg-buildpackage.log)"
buildStart=$(date +%s)
# The namespace's interfaces, as /proc/net/dev lists them, must be loopback's alone.
logged dpkg-buildpackage inRoot "$build" --offline sh -c "\
    [ \"\$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ')\" = lo ] || exit 98; \
    cd /src/$tree && exec ${builder[*]} DEB_BUILD_OPTIONS=parallel=8 dpkg-buildpackage -us -uc"
buildTime=$(($(date +%s) - buildStart))
cp "$build"/src/*.changes "$build"/src/*.dsc "$build"/src/*.deb "$build"/src/*.buildinfo "$build"/src/*.tar.* "$out/"
echo "   built in $buildTime s: $(cd "$out" && ls ./*.deb ./*.dsc | tr '\n' ' ')"

step "lintian --pedantic -I on the .changes (log: $out/lintian.txt)"
logged lintian-install inRoot "$build" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lintian'
lintianStatus=0
inRoot "$build" sh -c "cd /src && ${builder[*]} lintian --pedantic -I --display-info --show-overrides *.changes" \
    >"$out/lintian.txt" 2>&1 || lintianStatus=$?
cat "$out/lintian.txt"
# The one warning that stays until the package is uploaded: the first upload's changelog entry
# closes the ITP bug that announces it, which is filed with the upload. Status 1 is tags at
# the failing level, which the list below judges; more is lintian's own failure.
unexplained=$(grep -E '^[EW]: ' "$out/lintian.txt" | grep -v ' initial-upload-closes-no-bugs ' || true)
status=0
if [ "$lintianStatus" -gt 1 ]; then
    echo "debian-package: lintian failed with status $lintianStatus" >&2
    status=1
elif [ -n "$unexplained" ]; then
    echo "debian-package: lintian has errors or warnings:" >&2
    echo "$unexplained" >&2
    status=1
fi

step "test root: mmdebstrap --variant=minbase $release, autopkgtest (log: $out/logs/test-root.log)"
test=$roots/test
logged test-root makeRoot "$test" minbase autopkgtest,dpkg-dev,ca-certificates
mkdir -p "$test/packages"
cp "$out"/*.changes "$out"/*.dsc "$out"/*.deb "$out"/*.buildinfo "$out"/*.tar.* "$test/packages/"
step "autopkgtest, null runner in a pivot_root namespace (log: $out/autopkgtest.log)"
testStart=$(date +%s)
testStatus=0
inRoot "$test" sh -c 'apt-get update -qq && autopkgtest --output-dir /packages/autopkgtest \
    /packages/*.changes -- null' >"$out/autopkgtest.log" 2>&1 || testStatus=$?
testTime=$(($(date +%s) - testStart))
cp -r "$test/packages/autopkgtest" "$out/autopkgtest"
cat "$out/autopkgtest/summary" 2>/dev/null || tail -n 20 "$out/autopkgtest.log"
if [ -f "$out/autopkgtest/artifacts/window.xwd" ] && command -v convert >/dev/null; then
    convert "xwd:$out/autopkgtest/artifacts/window.xwd" "$out/window.png" && echo "   the window: $out/window.png"
fi
if [ "$testStatus" -ne 0 ]; then
    echo "debian-package: autopkgtest exited $testStatus; see $out/autopkgtest.log" >&2
    status=1
fi

step "summary for $release: build $buildTime s offline, autopkgtest $testTime s, all $(elapsed)"
exit "$status"
