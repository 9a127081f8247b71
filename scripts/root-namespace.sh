# SPDX-License-Identifier: MIT
# Sourced by the scripts that work in a Debian root of their own (fresh-debian.sh,
# debian-package.sh): the root made ready to be a namespace's root, and commands run in it.
# The root is entered with pivot_root, not chroot: the kernel makes no user namespace for a
# chrooted process, and the program's sandbox and its tests make one.

# mountRoot DIR: DIR as a mount point of its own, so that it can be a namespace's root and a
# test can make "/" private; the host's /proc (which umount reads before the namespace mounts
# its own), /sys and /dev, a /tmp that ends with the run, and the host's name service.
mountRoot() {
    local dir=$1
    mount --bind "$dir" "$dir"
    mount -t proc proc "$dir/proc"
    mount --rbind /sys "$dir/sys"
    mount --make-rslave "$dir/sys"
    mount --bind /dev "$dir/dev"
    mount --bind /dev/pts "$dir/dev/pts"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dir/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dir/tmp"
    cp /etc/resolv.conf "$dir/etc/resolv.conf"
}

# pivotInto DIR [UNSHARE-OPTION...] -- COMMAND...: runs the command in mount and PID
# namespaces whose root is DIR, and in those the options add (--net); no process that it
# leaves behind outlives it.
pivotInto() {
    local dir=$1 options=()
    shift
    while [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    shift
    unshare --mount --pid --fork "${options[@]}" --propagation private -- /bin/sh -c '
        cd "$1" && pivot_root . mnt && cd / && umount --lazy /mnt || exit 97
        mount -t proc proc /proc || exit 97
        shift
        exec "$@"' sh "$dir" "$@"
}
