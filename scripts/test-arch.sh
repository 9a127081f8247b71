#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and tests the program on Debian for another architecture, from an x86_64 Debian host,
# as root:
#
#   scripts/test-arch.sh ARCH [RELEASE...]      (default: bookworm trixie; riscv64: trixie)
#
# ARCH is arm64, armhf, ppc64el, s390x or riscv64, each tested in a whole emulated machine, or
# i386, tested in a root of its own on this machine's kernel, which runs i386 programs itself.
#
# For each release it makes a root of that architecture from Debian's archive with the test
# packages and, for a machine, Debian's kernel, kept in
# ${XDG_CACHE_HOME:-~/.cache}/rp-nowplaying-ARCH for later runs; clones this repository's HEAD
# into it and builds the test build there, by Debian's cross compiler where the host has one
# that fits, else under user-mode emulation (i386: natively); then boots the root in an
# emulated machine (qemu-system-*), whose own kernel runs the sandbox's seccomp filter and
# Landlock (i386: the root, in namespaces of its own, on this kernel), and runs there every
# test that depends on the architecture: the fetch tests, the intruder's table in every
# column, the helper's start, the window's tests under Xvfb, and the Debian package with
# lintian and hardening-check. The sanitizer builds and the fuzzer stay x86_64's. Then, in the
# same machine, a user takes the README's recipe from a clean clone: the build, the install,
# the installed program offline, and the demo's window (kept as RELEASE-window.png in the cache).
#
# It prints each release's counts and the time taken, and exits 0 only when every release
# passes. Nothing it starts outlives it.
#
#   RP_ARCH_CPUS     the machine's processors (default 6)
#   RP_ARCH_MEMORY   its memory (default 8G; armhf 3G)
#   RP_ARCH_CPU      qemu's processor model (default: arm64 max,pauth-impdef=on; armhf
#                    cortex-a15; ppc64el power9; s390x max; riscv64 rv64)
#   RP_ARCH_TESTS    a ctest -R regex in place of the suites above
#   RP_ARCH_BUILD    cross or emulated, in place of the faster that the host offers
#   RP_ARCH_CLEAN    set: a clean clone and build, not the last run's brought up to date
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
[ $# -eq 0 ] || shift
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)

# Each architecture's machine: qemu and its package, the machine and its default processor,
# Debian's kernel and its console, the disk's bus, the modules that reach the disk; the
# compiler's triplet, Debian's multiarch directory and uname's name for the processor.
machine=yes memory_default=8G disk=virtio-blk-pci modules="virtio_pci virtio_blk ext4"
case "$arch" in
    arm64)
        qemu=qemu-system-aarch64 qemu_package=qemu-system-arm machine_type=virt cpu_default=max,pauth-impdef=on
        kernel_package=linux-image-arm64 console=ttyAMA0 triplet=aarch64-linux-gnu multiarch=aarch64-linux-gnu
        processor=aarch64 binfmt=qemu-aarch64 ;;
    armhf)
        # 32-bit: the machine's memory below 4 GiB, as the LPAE kernel maps it.
        qemu=qemu-system-arm qemu_package=qemu-system-arm machine_type=virt cpu_default=cortex-a15
        kernel_package=linux-image-armmp-lpae console=ttyAMA0 triplet=arm-linux-gnueabihf
        multiarch=arm-linux-gnueabihf processor=armv7l binfmt=qemu-arm memory_default=3G ;;
    ppc64el)
        qemu=qemu-system-ppc64 qemu_package=qemu-system-ppc machine_type=pseries cpu_default=power9
        kernel_package=linux-image-powerpc64le console=hvc0 triplet=powerpc64le-linux-gnu
        multiarch=powerpc64le-linux-gnu processor=ppc64le binfmt=qemu-ppc64le ;;
    s390x)
        qemu=qemu-system-s390x qemu_package=qemu-system-misc machine_type=s390-ccw-virtio cpu_default=max
        kernel_package=linux-image-s390x console=ttysclp0 triplet=s390x-linux-gnu multiarch=s390x-linux-gnu
        processor=s390x binfmt=qemu-s390x disk=virtio-blk-ccw modules="virtio_ccw virtio_blk ext4" ;;
    riscv64)
        qemu=qemu-system-riscv64 qemu_package=qemu-system-misc machine_type=virt cpu_default=rv64
        kernel_package=linux-image-riscv64 console=ttyS0 triplet=riscv64-linux-gnu multiarch=riscv64-linux-gnu
        processor=riscv64 binfmt=qemu-riscv64
        # Debian 12 has no riscv64 release.
        [ $# -gt 0 ] || releases=(trixie) ;;
    i386)
        machine= triplet=i686-linux-gnu multiarch=i386-linux-gnu processor=i686 ;;
    *)
        echo "usage: $0 arm64|armhf|ppc64el|s390x|riscv64|i386 [RELEASE...]" >&2
        exit 2 ;;
esac
cache=${XDG_CACHE_HOME:-$HOME/.cache}/rp-nowplaying-$arch
mirror=http://deb.debian.org/debian
cpus=${RP_ARCH_CPUS:-6}
memory=${RP_ARCH_MEMORY:-$memory_default}
cpu=${RP_ARCH_CPU:-${cpu_default:-}}
# Everything but the soak, which only repeats the window's start, and the tests of pure logic
# (decoding, units), whose code knows no architecture.
tests=${RP_ARCH_TESTS:-}
exclude='^(Corpus|Oracle|Cases/Decoding|JSONTestSuite/Corpus|FatalDeathTest|FatalLine|FetchPorts|StatusText)\.'

started=$(date +%s)
elapsed()
{
    local seconds=$(($(date +%s) - $1))
    printf '%dm%02ds' $((seconds / 60)) $((seconds % 60))
}
step()
{
    echo "== $(date -u +%H:%M:%S) $*"
}

[ "$(id -u)" -eq 0 ] || { echo "run it as root: it makes roots, mounts and chroots" >&2; exit 1; }
[ "$(dpkg --print-architecture)" = amd64 ] || { echo "it runs on an amd64 Debian host" >&2; exit 1; }

# The host's tools: the emulators, the root's maker and the disk's.
host_packages=(mmdebstrap git)
[ -z "$machine" ] || host_packages+=("$qemu_package" qemu-user-static binfmt-support e2fsprogs cpio xz-utils zstd kmod)
missing=()
for package in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    step "installing on the host: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The machine's programs run in the roots through binfmt_misc, its interpreter opened once (the
# F flag) so that it need not be inside them.
if [ -n "$machine" ]; then
    [ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [ -e "/proc/sys/fs/binfmt_misc/$binfmt" ] || update-binfmts --enable "$binfmt"
    grep -q '^flags:.*F' "/proc/sys/fs/binfmt_misc/$binfmt" \
        || { echo "$binfmt's binfmt entry lacks the F flag: $arch programs cannot run in a chroot" >&2; exit 1; }
else
    unshare --mount --propagation private true 2>/dev/null || { echo "it needs mount namespaces" >&2; exit 1; }
fi

# The roots' packages: the test set less the sanitizers', the fuzzer's and the reproducibility
# check's, and with the kernel, a static busybox for the initramfs, and tracing.
mapfile -t packages < <("$repo/scripts/deps.sh" --list test | grep -vxE 'clang|libclang-rt-dev|clang-format|diffoscope')
packages+=(strace iproute2 sudo git)
[ -z "$machine" ] || packages+=("$kernel_package" busybox-static kmod)
package_list=$(printf '%s\n' "${packages[@]}" | sort -u | paste -sd, -)

qemu_pid=
root_pid=
work=
cleanup()
{
    local pid
    for pid in $qemu_pid $root_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The root, made once for its package list and kept.
makeRoot()
{
    local release=$1 root=$cache/$1
    if [ -f "$root/.rp-packages" ] && [ "$(cat "$root/.rp-packages")" = "$package_list" ]; then
        return
    fi
    step "$release: making the $arch root (log: $cache/$release.log)"
    mkdir -p "$cache"
    rm -rf --one-file-system "$root" "$root.tmp"
    local made
    made=$(date +%s)
    # The machine boots with an initramfs of its own (makeInitramfs): Debian's, which the kernel's
    # package would make under emulation, is diverted to a no-op.
    local divert='chroot "$1" dpkg-divert --quiet --local --rename --add --divert /usr/sbin/update-initramfs.debian /usr/sbin/update-initramfs
        printf "#!/bin/sh\nexit 0\n" >"$1/usr/sbin/update-initramfs"
        chmod 755 "$1/usr/sbin/update-initramfs"'
    if ! mmdebstrap --arch="$arch" --variant=apt --essential-hook="$divert" --include="$package_list" \
        "$release" "$root.tmp" "$mirror" >"$cache/$release.log" 2>&1; then
        tail -n 20 "$cache/$release.log" >&2
        return 1
    fi
    echo "$package_list" >"$root.tmp/.rp-packages"
    mv "$root.tmp" "$root"
    echo "   made in $(elapsed "$made")"
}

# Runs a command in the root (under user-mode emulation for a machine's), with /dev and a /proc
# of its own.
inRoot()
{
    local root=$1
    shift
    unshare --mount --pid --fork --propagation private sh -c '
        root=$1; shift
        mount --rbind /dev "$root/dev"
        mount -t proc proc "$root/proc"
        mount -t tmpfs tmpfs "$root/tmp"
        exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"' \
        sh "$root" "$@"
}

configure=(-DBUILD_TESTING=ON -DRP_REQUIRE_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

# The build goes in /srv of the root: the path it has in the machine, which the build writes
# into the tests. In the root, its compiler under user-mode emulation (i386's natively)...
build_emulated()
{
    inRoot "$1" sh -c "cd /srv/rp-nowplaying && export CMAKE_BUILD_PARALLEL_LEVEL=$cpus \
        && cmake --preset default ${configure[*]} && cmake --build --preset default"
}

# ... or, many times faster, by Debian's cross compiler on the host, with the root for headers
# and libraries, where the host has the root's compiler and Qt versions. The tools that the
# tests run are found on Debian's own PATH, at the paths that they have in the root too. The root's /srv is
# bound at the host's /srv for it, so that the paths are the machine's; the machine's test
# programs that the build lists run in the root.
rootGcc()
{
    readlink "$1/usr/bin/g++" | sed -n 's/^g++-\([0-9]*\)$/\1/p'
}
crossOffered()
{
    local root=$1 gcc qt
    gcc=$(rootGcc "$root")
    qt=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' qt6-base-dev 2>/dev/null || true)
    if [ -n "$gcc" ] && [ -n "$qt" ] && [ "$qt" = "$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || true)" ] \
        && apt-cache show "g++-$gcc-$triplet" >/dev/null 2>&1; then
        echo cross
    else
        echo emulated
    fi
}

build_cross()
{
    local root=$1 gcc
    gcc=$(rootGcc "$root")
    dpkg-query -W -f='${Status}' "g++-$gcc-$triplet" 2>/dev/null | grep -q 'install ok installed' \
        || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "g++-$gcc-$triplet"
    cat >"$root/srv/rp-arch.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_SYSROOT $root)
set(CMAKE_CXX_COMPILER $triplet-g++-$gcc)
set(CMAKE_CXX_FLAGS_INIT "-isystem $root/usr/include/c++/$gcc -isystem $root/usr/include/$multiarch/c++/$gcc")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /srv/rp-arch-run)
set(QT_HOST_PATH /usr)
set(ENV{PKG_CONFIG_SYSROOT_DIR} $root)
set(ENV{PKG_CONFIG_LIBDIR} $root/usr/lib/$multiarch/pkgconfig:$root/usr/share/pkgconfig)
TOOLCHAIN
    # The tests are listed, and later run, through this: in the root here, as they are there.
    printf '#!/bin/sh\n[ "$(uname -m)" = %s ] \\\n    && exec "$@"\nexec chroot %s "$@"\n' "$processor" "$root" >"$root/srv/rp-arch-run"
    chmod 755 "$root/srv/rp-arch-run"
    unshare --mount --propagation private sh -c '
        root=$1; toolchain=$2; cpus=$3; shift 3
        mount --bind "$root/srv" /srv
        mount --rbind /dev "$root/dev"
        mount -t proc proc "$root/proc"
        cd /srv/rp-nowplaying
        export CMAKE_BUILD_PARALLEL_LEVEL=$cpus PATH=/usr/sbin:/usr/bin:/sbin:/bin
        cmake --preset default -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@" && cmake --build --preset default' \
        sh "$root" "$root/srv/rp-arch.cmake" "$cpus" "${configure[@]}"
}

# The kernel as a plain Image: Debian's may come gzipped, or as an EFI zboot image (a
# compressed Image behind a small PE header) that qemu 7.2 does not read.
extractKernel()
{
    local vmlinuz=$1 out=$2
    if [ "$(dd if="$vmlinuz" bs=1 skip=4 count=4 status=none)" = zimg ]; then
        local offset size kind
        offset=$(od -An -tu4 -j8 -N4 "$vmlinuz" | tr -d ' ')
        size=$(od -An -tu4 -j12 -N4 "$vmlinuz" | tr -d ' ')
        kind=$(dd if="$vmlinuz" bs=1 skip=24 count=4 status=none | tr -d '\0')
        case "$kind" in
            gzip) tail -c +$((offset + 1)) "$vmlinuz" | head -c "$size" | gzip -dc >"$out" ;;
            zstd|zstd22) tail -c +$((offset + 1)) "$vmlinuz" | head -c "$size" | zstd -dcq >"$out" ;;
            xzkern) tail -c +$((offset + 1)) "$vmlinuz" | head -c "$size" | xz -dc >"$out" ;;
            *) echo "a zboot kernel compressed with $kind" >&2; return 1 ;;
        esac
    elif [ "$(od -An -tx1 -N2 "$vmlinuz" | tr -d ' ')" = 1f8b ]; then
        gzip -dc "$vmlinuz" >"$out"
    else
        cp "$vmlinuz" "$out"
    fi
}

# A small initramfs made on the host: busybox, the few modules that reach the disk, and an init
# that mounts it and hands over. Debian's own, made under emulation, takes many minutes.
makeInitramfs()
{
    local root=$1 version=$2 out=$3
    local dir=$work/initramfs
    [ -f "$root/lib/modules/$version/modules.dep" ] || depmod -b "$root" "$version"
    rm -rf "$dir"
    mkdir -p "$dir/bin" "$dir/modules" "$dir/proc" "$dir/sys" "$dir/dev" "$dir/newroot"
    cp "$root/bin/busybox" "$dir/bin/busybox"
    local order=()
    while read -r kind path _; do
        [ "$kind" = insmod ] || continue
        local name
        name=$(basename "$path")
        # busybox's insmod takes a module as it is: each one uncompressed here.
        case "$name" in
            *.ko.xz) xz -dc "$path" >"$dir/modules/${name%.xz}"; name=${name%.xz} ;;
            *.ko.zst) zstd -dcq "$path" >"$dir/modules/${name%.zst}"; name=${name%.zst} ;;
            *) cp "$path" "$dir/modules/$name" ;;
        esac
        order+=("$name")
    done < <(modprobe -a -d "$root" -S "$version" --show-depends $modules | awk '!seen[$0]++')
    {
        echo '#!/bin/busybox sh'
        echo '/bin/busybox --install -s /bin'
        echo 'mount -t proc proc /proc; mount -t sysfs sysfs /sys; mount -t devtmpfs devtmpfs /dev'
        for name in "${order[@]}"; do
            echo "insmod /modules/$name"
        done
        echo 'for i in $(seq 100); do [ -b /dev/vda ] && break; sleep 0.1; done'
        echo 'mount -t ext4 -o rw /dev/vda /newroot || { echo "no root disk"; poweroff -f; }'
        echo 'umount /proc /sys; mount --move /dev /newroot/dev'
        echo 'exec switch_root /newroot /rp-guest/init'
    } >"$dir/init"
    chmod 755 "$dir/init"
    (cd "$dir" && find . | cpio --quiet -o -H newc | gzip -1) >"$out"
}

# What the machine runs once booted: the tests, their log and status left on the disk, then
# the power off. i386's root runs the tests alone, in namespaces of its own.
writeGuest()
{
    local root=$1 jobs=$2
    mkdir -p "$root/rp-guest"
    cat >"$root/rp-guest/init" <<EOF
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
# /tmp stays on the disk: Debian 12's tmpfs has no user extended attributes, which the
# intruder's table sets on its files.
hostname $arch
# RP_TESTS_EMULATED: the timed upper bounds of a fetch say they are not offered here.
RP_TESTS_EMULATED=1 /rp-guest/tests
sync
echo o >/proc/sysrq-trigger
sleep 60
EOF
    chmod 755 "$root/rp-guest/init"
    cat >"$root/rp-guest/tests" <<EOF
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
ip link set lo up
echo "machine: \$(uname -m), kernel \$(uname -r), \$(nproc) processors, security modules \$(cat /sys/kernel/security/lsm 2>/dev/null)"
cd /srv/rp-nowplaying
{ ctest --preset default -j $jobs --output-on-failure --no-tests=error $(
        if [ -n "$tests" ]; then printf -- "-R '%s'" "$tests"; else printf -- "-LE soak -E '%s'" "$exclude"; fi
    ) 2>&1; echo \$? >/rp-guest/status; } | tee /rp-guest/ctest.log
{ /rp-guest/plain 2>&1; echo \$? >/rp-guest/plain-status; } | tee /rp-guest/plain.log
EOF
    chmod 755 "$root/rp-guest/tests"
    cat >"$root/rp-guest/plain" <<'EOF'
#!/bin/bash
# The README's recipe as a new user on a board takes it, offline: a clean clone, the
# dependencies, the build and the install. Then the installed program, which ends with its
# fatal line without a network, and the demo, whose window shows and quits on Ctrl+Q.
set -euo pipefail
step() { echo "== plain recipe: $*"; }
# A user of its own, written in by hand: Debian 13's smallest root has no useradd.
echo 'tester:x:1000:1000::/home/tester:/bin/bash' >>/etc/passwd
echo 'tester:x:1000:' >>/etc/group
mkdir -p /home/tester
chown tester:tester /home/tester
as() { setpriv --reuid=tester --regid=tester --init-groups env -i HOME=/home/tester USER=tester \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 DISPLAY=:7 "$@"; }
clone=/home/tester/rp-nowplaying
git -c safe.directory='*' -c advice.detachedHead=false clone --quiet --no-local /srv/rp-nowplaying "$clone"
chown -R tester:tester "$clone"
cd "$clone"
step "scripts/deps.sh run; cmake -B build -G Ninja; cmake --build build"
as scripts/deps.sh run
as cmake -B build -G Ninja >/dev/null
as cmake --build build
step "cmake --install build"
cmake --install build >/dev/null
# Whatever the user's programs leave running ends with the recipe: the X server, and the
# session bus that D-Bus starts on the display when there is none.
trap 'pkill -KILL -u tester || true' EXIT
as Xvfb :7 -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X7 ] && break; sleep 0.1; done

step "rp-nowplaying, installed, offline"
offline=0
as rp-nowplaying >/tmp/offline.out 2>/tmp/offline.err || offline=$?
cat /tmp/offline.out /tmp/offline.err
[ "$offline" -eq 1 ] && [ "$(cat /tmp/offline.out)" = "Starting on GUI" ] \
    && grep -qE '^[0-9/]{10} [0-9:]{8} Get "https://api\.radioparadise\.com/api/now_playing": Could not resolve host' /tmp/offline.err \
    || { echo "plain recipe: the offline run ended with status $offline"; exit 1; }

step "scripts/demo.sh: the window, a screenshot, Ctrl+Q"
as scripts/demo.sh >/tmp/demo.out 2>/tmp/demo.err &
demo=$!
window=$(as timeout 120 xdotool search --sync --onlyvisible --name '^Radio Paradise Playing\.\.\.$' | head -n 1)
sleep 2
as import -window "$window" /tmp/window.png
cp /tmp/window.png /rp-guest/window.png
as xdotool windowfocus --sync "$window" key ctrl+q
shown=0
wait $demo || shown=$?
cat /tmp/demo.out /tmp/demo.err
[ "$shown" -eq 0 ] && [ "$(cat /tmp/demo.out)" = "$(printf 'Starting on GUI\nGUI app exited')" ] \
    || { echo "plain recipe: the demo ended with status $shown"; exit 1; }
step "passed"
EOF
    chmod 755 "$root/rp-guest/plain"
    rm -f "$root/rp-guest/status" "$root/rp-guest/ctest.log" "$root/rp-guest/plain-status" \
        "$root/rp-guest/plain.log" "$root/rp-guest/window.png"
}

# Runs the guest's tests in the i386 root, on this kernel: in namespaces of its own, with only
# loopback for a network, and on an overlay, so that the run leaves the root as it was.
runInRoot()
{
    local root=$1 release=$2
    rm -rf "$work/upper" "$work/overlay-work" "$work/merged"
    mkdir -p "$work/upper" "$work/overlay-work" "$work/merged"
    timeout 7200 unshare --mount --pid --net --uts --fork --kill-child --propagation private sh -c '
        root=$1 work=$2
        mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$work/merged"
        mount --rbind /dev "$work/merged/dev"
        mount -t proc proc "$work/merged/proc"
        mount -t sysfs sysfs "$work/merged/sys"
        mount -t securityfs securityfs "$work/merged/sys/kernel/security" 2>/dev/null
        mount -t tmpfs tmpfs "$work/merged/run"
        mount -t tmpfs tmpfs "$work/merged/dev/shm"
        hostname i386
        exec chroot "$work/merged" env -i /rp-guest/tests' \
        sh "$root" "$work" </dev/null >"$cache/$release-console.log" 2>&1 &
    root_pid=$!
    wait "$root_pid" || true
    root_pid=
}

# A file the guest left: on the machine's disk, or in the overlay's upper layer.
guestFile()
{
    if [ -n "$machine" ]; then
        debugfs -R "cat /rp-guest/$1" "$work/disk.img" 2>/dev/null
    else
        cat "$work/upper/rp-guest/$1" 2>/dev/null
    fi
}

runMachine()
{
    local root=$1 release=$2 version
    step "$release: the machine's disk, kernel and initramfs"
    version=$(basename "$(ls -d "$root"/lib/modules/* | sort -V | tail -n 1)")
    extractKernel "$(ls "$root/boot/vmlinu"[xz]"-$version" | head -n 1)" "$work/Image"
    makeInitramfs "$root" "$version" "$work/initramfs.gz"
    local size
    size=$(du -sm --exclude=./proc --exclude=./sys "$root" | cut -f1)
    rm -f "$work/disk.img"
    mkfs.ext4 -q -F -d "$root" -L "rp-$arch" "$work/disk.img" $((size + 3072))M

    step "$release: booting the $arch machine (-cpu $cpu, $cpus processors) and testing"
    local accel=(-accel tcg,thread=multi)
    "$qemu" -M "$machine_type" -cpu "$cpu" -smp "$cpus" -m "$memory" "${accel[@]}" \
        -kernel "$work/Image" -initrd "$work/initramfs.gz" \
        -append "console=$console quiet panic=-1" \
        -drive "file=$work/disk.img,if=none,format=raw,id=disk,cache=unsafe" -device "$disk,drive=disk" \
        -nic none -display none -serial "file:$cache/$release-console.log" -monitor none -no-reboot \
        </dev/null &
    qemu_pid=$!
    # Bounded: the tests' own bounds end well within it.
    local waited=0
    while kill -0 "$qemu_pid" 2>/dev/null && [ $waited -lt 7200 ]; do
        sleep 5
        waited=$((waited + 5))
    done
    if kill -0 "$qemu_pid" 2>/dev/null; then
        echo "$release: the machine ran past its two hours; stopped" >&2
        kill "$qemu_pid"
    fi
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
}

testRelease()
{
    local release=$1 root=$cache/$1 began
    began=$(date +%s)
    makeRoot "$release"

    # A clean clone the first time, or with RP_ARCH_CLEAN=1; later runs check the new HEAD out
    # in it, and its build goes on from the last.
    local clone=$root/srv/rp-nowplaying
    if [ -n "${RP_ARCH_CLEAN:-}" ] || [ ! -d "$clone/.git" ] \
        || ! { git -c safe.directory='*' -C "$clone" fetch --quiet "$repo" HEAD \
            && git -c safe.directory='*' -C "$clone" checkout --quiet --force --detach FETCH_HEAD \
            && git -c safe.directory='*' -C "$clone" clean -fdxq -e build; }; then
        rm -rf --one-file-system "$clone"
        git -c safe.directory='*' clone --quiet --no-hardlinks "$repo" "$clone"
    fi
    local built how=${RP_ARCH_BUILD:-}
    built=$(date +%s)
    [ -n "$how" ] || if [ -n "$machine" ]; then how=$(crossOffered "$root"); else how=emulated; fi
    step "$release: building HEAD, $([ -n "$machine" ] && echo "$how" || echo natively)"
    if ! "build_$how" "$root" >"$cache/$release-build.log" 2>&1; then
        tail -n 40 "$cache/$release-build.log" >&2
        echo "$release: the build failed" >&2
        return 1
    fi
    echo "   built in $(elapsed "$built")"

    # A machine's tests wait on its slow processors more than they use them; i386's share the host's.
    local jobs=$((cpus * 2))
    [ -n "$machine" ] || jobs=$cpus
    writeGuest "$root" $jobs
    local ran
    ran=$(date +%s)
    if [ -n "$machine" ]; then
        runMachine "$root" "$release"
    else
        step "$release: testing in the i386 root on this kernel ($jobs jobs)"
        runInRoot "$root" "$release"
    fi
    echo "   ran in $(elapsed "$ran")"

    guestFile ctest.log >"$cache/$release-ctest.log" || true
    local status
    status=$(guestFile status | tr -d '[:space:]')
    grep -E '^machine:' "$cache/$release-console.log" || true
    # The failed by name; the skipped, each not offered here, by count.
    grep -E '\((Failed|Not Run|Timeout)\)' "$cache/$release-ctest.log" | sed 's/  # GetParam.*//' || true
    grep -E '^[0-9]+% tests passed|^Total Test time' "$cache/$release-ctest.log" || true
    echo "   $release: $(grep -c '(Skipped)' "$cache/$release-ctest.log" || true) not offered here"
    echo "   $release: $(elapsed "$began") in all (log: $cache/$release-ctest.log)"
    guestFile plain.log >"$cache/$release-plain.log" || true
    if [ -n "$machine" ]; then
        debugfs -R "dump /rp-guest/window.png $cache/$release-window.png" "$work/disk.img" >/dev/null 2>&1 || true
    else
        cp "$work/upper/rp-guest/window.png" "$cache/$release-window.png" 2>/dev/null || true
    fi
    local plain
    plain=$(guestFile plain-status | tr -d '[:space:]')
    echo "   $release: the README's recipe $([ "$plain" = 0 ] && echo passed || echo "failed (status ${plain:-none})")" \
        "(log: $cache/$release-plain.log, the window: $cache/$release-window.png)"
    if [ "$status" != 0 ] || [ "$plain" != 0 ]; then
        echo "$release: the tests failed (status ${status:-none}, the recipe's ${plain:-none})" >&2
        tail -n 30 "$cache/$release-console.log" >&2
        return 1
    fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/rp-$arch.XXXXXX")
failed=()
for release in "${releases[@]}"; do
    testRelease "$release" || failed+=("$release")
done
echo "== $arch: ${#releases[@]} releases, $(( ${#releases[@]} - ${#failed[@]} )) passed$(
    [ ${#failed[@]} -eq 0 ] || echo ", failed: ${failed[*]}"), in $(elapsed "$started")"
[ ${#failed[@]} -eq 0 ]
