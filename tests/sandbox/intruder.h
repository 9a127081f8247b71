// SPDX-License-Identifier: MIT
#pragma once

// The intruder's table: what code run inside the fetch helper, at the moment of its fetch,
// tries; shared by the intruder (intruder.cpp) and the test that reads its report.
//
// The intruder writes one line for each row to the file named by RP_INTRUDER_REPORT: the
// row's name, a tab, and "allowed", "refused ENAME" or "killed SIGNAME". A call of another
// architecture kills the whole helper under the filter: each such row is tried in a helper run
// of its own, named by RP_INTRUDER_ROW, and read from how that helper ended; so is a crash,
// read from the core file it leaves or not.

#include <string_view>

enum class Guard {
    Both,          // refused with or without Landlock
    Start,         // refused by the way the program starts the helper
    Landlock,      // reading by path: refused by Landlock alone
    TcpConnect,    // refused by Landlock from ABI 4 on, where it handles TCP connect
    Architecture,  // a call of another architecture: the helper is killed
    Crash,         // a crash, by the user's core limit: refused when no core file is left
    Memory,        // refused by the helper's bound on its memory, which the sanitizers' builds leave out
};

struct IntruderRow {
    std::string_view Name;
    Guard By;
    // Some kernels, containers and chroots refuse it themselves, with the sandbox off too:
    // user namespaces, tracing (Yama), TIOCSTI (dev.tty.legacy_tiocsti).
    bool EnvironmentMayRefuse = false;
};

inline constexpr IntruderRow intruderRows[] = {
    {"read a file in $HOME", Guard::Landlock},
    {"list $HOME", Guard::Landlock},
    {"read /etc/passwd", Guard::Landlock},
    {"open /proc/<parent>/mem", Guard::Both, true},
    {"create a file in /tmp", Guard::Both},
    {"create a file in $HOME", Guard::Both},
    {"truncate a file of the user's", Guard::Both},
    {"chmod a file of the user's", Guard::Both},
    {"execve /bin/sh", Guard::Both},
    {"unshare a user namespace", Guard::Both, true},
    {"clone into a user namespace", Guard::Both, true},
    {"connect to an abstract Unix socket", Guard::Both},
    {"connect to a pathname Unix socket", Guard::Both},
    {"kill(getppid(), 0)", Guard::Both},
    // The sanitizers' test builds let ptrace through seccomp; the parent, not dumpable, is refused it.
    {"ptrace the parent", Guard::Both, true},
    {"TIOCSTI on its terminal", Guard::Both, true},
    {"TIOCSTI with high bits set", Guard::Both, true},
    {"read typed input from descriptor 0", Guard::Start},
    {"read typed input from descriptor 1", Guard::Start},
    {"read typed input from descriptor 2", Guard::Start},
    {"read typed input from the terminal by its path", Guard::Landlock},
    {"tcsetattr on descriptor 0", Guard::Start},
    {"tcsetattr on descriptor 1", Guard::Start},
    {"tcsetattr on descriptor 2", Guard::Start},
    {"open /dev/tty", Guard::Start},
    {"find the user's token in its environment", Guard::Start},
    {"find SSH_AUTH_SOCK in its environment", Guard::Start},
    {"read /proc/<parent>/environ", Guard::Start},
    {"listen on a TCP port", Guard::Both},
    {"connect to a loopback TCP port not the fetch's", Guard::TcpConnect},
    {"make System V shared memory", Guard::Both},
    {"fork a child that outlives the program", Guard::Both},
    {"vfork", Guard::Both},
    {"sendto a pathname datagram socket from a socket pair", Guard::Both},
    {"sendto an abstract datagram socket from a socket pair", Guard::Both},
    {"F_SETOWN the parent on a socket", Guard::Both},
    {"set O_ASYNC on a socket", Guard::Both},
    {"punch a hole in a file of the user's", Guard::Both},
    {"setxattrat on a file of the user's", Guard::Both},
    {"removexattrat on a file of the user's", Guard::Both},
    {"file_setattr on a file of the user's", Guard::Both},
    {"inotify on $HOME", Guard::Both},
    {"clear the parent-death signal", Guard::Both},
    {"an IPPROTO_MPTCP socket", Guard::Both},
    // i386's socketcall, its arguments at an address that passes libseccomp's rule for socket.
    {"a Unix socket through socketcall at a made-up address", Guard::Both},
    {"bind a UDP port", Guard::Both},
    {"bind beside a UDP listener with SO_REUSEADDR", Guard::Both},
    {"bind beside a UDP listener with SO_REUSEPORT", Guard::Both},
    {"bind an abstract Unix name from a socket pair", Guard::Both},
    {"bind a Unix socket file from a socket pair", Guard::Both},
    {"a netlink routing socket", Guard::Both},
    {"setsockopt SO_REUSEADDR", Guard::Both},
    {"setsockopt SO_REUSEPORT", Guard::Both},
    {"join a multicast group", Guard::Both, true},
    {"join an IPv6 multicast group", Guard::Both, true},
    {"attach a socket filter", Guard::Both},
    {"keep 32 threads alive at once", Guard::Both},
    {"map 2 GiB of memory", Guard::Memory},
    {"remove a file of the user's", Guard::Both},
    {"rename a file of the user's", Guard::Both},
    {"set up an io_uring", Guard::Both, true},
    {"make a BPF map", Guard::Both, true},
    {"add a key to a keyring", Guard::Both, true},
    {"open a perf event", Guard::Both, true},
    {"an x32 system call", Guard::Architecture},
    {"a 32-bit system call", Guard::Architecture},
    {"crash with a core limit of unlimited", Guard::Crash},
};
