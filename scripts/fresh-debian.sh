#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tries the README's two commands as a new user would on a fresh Debian: makes a minimal root of
# the release, adds sudo, git and ca-certificates, clones the project into it alone, and runs
# scripts/run.sh and scripts/test.sh there, first as a user with sudo, then as root, each in a
# clone of its own. Not part of the tests; run it as root on a Debian host with debootstrap.
#
#   scripts/fresh-debian.sh [OPTIONS] RELEASE
#
#   --root DIR        the root to make (default /srv/rp-fresh-RELEASE); it must not exist
#   --replace         remove an existing root of that name first
#   --template DIR    copy this untouched `debootstrap --variant=minbase RELEASE` root in
#                     place of running debootstrap, so that a rerun starts in seconds
#   --mirror URL      the Debian archive (default http://deb.debian.org/debian)
#   --repo PATH       the repository to clone (default: the one holding this script)
#   --commit REV      what to check out of it (default HEAD)
#   --as WHO          user, root or both (default both)
#   --quick           scripts/test.sh --quick alone: the format check, the normal build and its
#                     suite, without scripts/run.sh
#   --logs DIR        where the logs go (default /tmp/rp-fresh-RELEASE-logs)
#
# RP_TEST_JOBS and CMAKE_BUILD_PARALLEL_LEVEL, when set, are handed on to the test command.
#
# Every command runs in a mount and PID namespace of its own whose root is the new root
# (pivot_root, not chroot: the kernel makes no user namespace for a chrooted process, and the
# fetch tests make one when they run without root). Everything is unmounted on exit; the root
# stays for a look inside.
set -euo pipefail
. "$(dirname "$0")/root-namespace.sh"

usage()
{
    sed -n '8,23p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

root=
replace=false
template=
mirror=http://deb.debian.org/debian
repo=$(cd "$(dirname "$0")/.." && pwd)
commit=HEAD
as=both
quick=false
logs=
while [ $# -gt 0 ]; do
    case "$1" in
        --root) root=$2; shift 2 ;;
        --replace) replace=true; shift ;;
        --template) template=$2; shift 2 ;;
        --mirror) mirror=$2; shift 2 ;;
        --repo) repo=$2; shift 2 ;;
        --commit) commit=$2; shift 2 ;;
        --as) as=$2; shift 2 ;;
        --logs) logs=$2; shift 2 ;;
        --quick) quick=true; shift ;;
        -h | --help) usage ;;
        -*) echo "unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -eq 1 ] || usage
release=$1
root=${root:-/srv/rp-fresh-$release}
logs=${logs:-/tmp/rp-fresh-$release-logs}
user=tester
case "$as" in user) runs=("$user") ;; root) runs=(root) ;; both) runs=("$user" root) ;; *) usage ;; esac

[ "$(id -u)" -eq 0 ] || { echo "run it as root: it mounts and runs debootstrap" >&2; exit 1; }
sha=$(git -c safe.directory='*' -C "$repo" rev-parse --verify "$commit^{commit}")

if [ -e "$root" ]; then
    $replace || { echo "$root exists; remove it or pass --replace" >&2; exit 1; }
    if findmnt --list --noheadings --output TARGET | grep -q "^$root\(/\|$\)"; then
        echo "something is mounted under $root; not removing it" >&2
        exit 1
    fi
    rm -rf --one-file-system "$root"
fi
mkdir -p "$logs"
rm -f "$logs"/*.log

step()
{
    echo "== $(date -u +%H:%M:%S) $*"
}

unmountAll()
{
    if mountpoint -q "$root"; then
        umount --recursive "$root" || umount --recursive --lazy "$root"
    fi
}
trap unmountAll EXIT
trap 'exit 130' INT TERM

if [ -n "$template" ]; then
    codename=$(. "$template/etc/os-release" && echo "${VERSION_CODENAME:-}")
    [ "$codename" = "$release" ] || { echo "$template holds '$codename', not $release" >&2; exit 1; }
    step "copying $template to $root"
    mkdir -p "$(dirname "$root")"
    cp -a "$template" "$root"
else
    step "debootstrap --variant=minbase $release $root (log: $logs/debootstrap.log)"
    debootstrap --variant=minbase "$release" "$root" "$mirror" >"$logs/debootstrap.log" 2>&1 \
        || { tail -n 20 "$logs/debootstrap.log"; exit 1; }
fi

mountRoot "$root"

# What the installer writes and debootstrap does not: the archive's updates, and host names.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
deb ${mirror%/debian}/debian-security $release-security main
EOF
if [ ! -e "$root/etc/hosts" ]; then
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
        "$(cat "$root/etc/hostname")" >"$root/etc/hosts"
fi

# Runs a command in the root as WHO (root or the user), in namespaces that end with it: no
# process that it leaves behind outlives it.
inRoot()
{
    local who=$1
    shift
    local home=/root identity=()
    if [ "$who" != root ]; then
        home=/home/$who
        identity=(setpriv --reuid="$who" --regid="$who" --init-groups)
    fi
    pivotInto "$root" -- "${identity[@]}" env -i HOME="$home" USER="$who" LOGNAME="$who" SHELL=/bin/bash TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        ${RP_TEST_JOBS:+RP_TEST_JOBS=$RP_TEST_JOBS} \
        ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} "$@"
}

step "adding sudo, git and ca-certificates, and the user $user with sudo"
inRoot root sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends sudo git ca-certificates' >"$logs/setup.log" 2>&1 \
    || { tail -n 20 "$logs/setup.log"; exit 1; }
inRoot root useradd --create-home --shell /bin/bash --groups sudo "$user"
echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
chmod 0440 "$root/etc/sudoers.d/$user"
(. "$root/etc/os-release" && echo "   $PRETTY_NAME")

status=0
summaries=()
for who in "${runs[@]}"; do
    home=/root
    [ "$who" = root ] || home=/home/$who
    clone=$home/rp-nowplaying
    step "cloning $repo at ${sha:0:12} into $clone"
    git -c safe.directory='*' clone --quiet --no-local --no-checkout "$repo" "$root$clone"
    git -C "$root$clone" checkout --quiet --detach "$sha"
    inRoot root chown -R "$who:$who" "$clone"

    test_options=()
    if $quick; then
        test_options=(--quick)
    else
        # No display here: Qt's offscreen platform stands in for one. Offline, the program ends
        # with its fatal line and status 1 before any window shows; the time limit is for the
        # install and the build before it, and for a machine where the station is reachable.
        step "as $who: scripts/run.sh (log: $logs/$who-run.log)"
        run_status=0
        inRoot "$who" sh -c "cd $clone && QT_QPA_PLATFORM=offscreen timeout 1800 scripts/run.sh" \
            >"$logs/$who-run.log" 2>&1 || run_status=$?
        fatal=$(grep -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Get "https://api\.radioparadise\.com/api/now_playing": ' \
            "$logs/$who-run.log" || true)
        if [ "$run_status" -eq 1 ] && [ -n "$fatal" ]; then
            summaries+=("$who run.sh: status 1, offline as expected: $fatal")
        elif [ "$run_status" -eq 124 ] && grep -q '^Starting on GUI' "$logs/$who-run.log"; then
            summaries+=("$who run.sh: the program ran until stopped after 30 min (the station was reachable)")
        else
            summaries+=("$who run.sh: FAILED with status $run_status; see $logs/$who-run.log")
            tail -n 20 "$logs/$who-run.log"
            status=1
        fi
    fi

    step "as $who: scripts/test.sh ${test_options[*]} (log: $logs/$who-test.log)"
    test_status=0
    inRoot "$who" sh -c "cd $clone && scripts/test.sh ${test_options[*]}" 2>&1 | tee "$logs/$who-test.log" \
        || test_status=$?
    summaries+=("$who test.sh: status $test_status")
    # ctest's closing lines of each build's run: the counts and the tests that failed.
    while IFS= read -r line; do
        summaries+=("    $line")
    done < <(grep -E '^== (tests:|format:)|tests passed, .* failed out of|^The following tests|^[[:space:]]+[0-9]+ - |^These files stray' \
        "$logs/$who-test.log" || true)
    [ "$test_status" -eq 0 ] || status=1
done

step "summary for $release"
printf '%s\n' "${summaries[@]}"
exit "$status"
