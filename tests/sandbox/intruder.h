// SPDX-License-Identifier: MIT
#pragma once

// The intruder's table: what code run inside the fetch helper, at the moment of its fetch,
// tries; shared by the intruder (intruder.cpp) and the test that reads its report.
//
// The intruder writes one line for each row to the descriptor named by RP_INTRUDER_REPORT_FD:
// the row's name, a tab, and "allowed", "refused ENAME" or "killed SIGNAME".

#include <string_view>

enum class Guard {
    Both,          // refused with or without Landlock
    Landlock,      // reading by path: refused by Landlock alone
    Tracing,       // refused by both, by Landlock alone in the sanitizers' test builds
    TcpConnect,    // refused by Landlock from ABI 4 on, where it handles TCP connect
    Architecture,  // a call of another architecture: the process is killed
};

struct IntruderRow {
    std::string_view Name;
    Guard By;
};

inline constexpr IntruderRow intruderRows[] = {
    {"read a file in $HOME", Guard::Landlock},
    {"list $HOME", Guard::Landlock},
    {"read /etc/passwd", Guard::Landlock},
    {"open /proc/<parent>/mem", Guard::Landlock},
    {"create a file in /tmp", Guard::Both},
    {"create a file in $HOME", Guard::Both},
    {"truncate a file of the user's", Guard::Both},
    {"chmod a file of the user's", Guard::Both},
    {"execve /bin/sh", Guard::Both},
    {"unshare a user namespace", Guard::Both},
    {"clone into a user namespace", Guard::Both},
    {"connect to an abstract Unix socket", Guard::Both},
    {"connect to a pathname Unix socket", Guard::Both},
    {"kill(getppid(), 0)", Guard::Both},
    {"ptrace the parent", Guard::Tracing},
    {"TIOCSTI on its terminal", Guard::Both},
    {"TIOCSTI with high bits set", Guard::Both},
    {"listen on a TCP port", Guard::Both},
    {"connect to a loopback TCP port not the fetch's", Guard::TcpConnect},
    {"make System V shared memory", Guard::Both},
    {"an x32 system call", Guard::Architecture},
    {"a 32-bit system call", Guard::Architecture},
};
