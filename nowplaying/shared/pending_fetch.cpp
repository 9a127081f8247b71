// SPDX-License-Identifier: MIT
// The fetch helper while it runs, as both sides of the program name and signal it.

#include "pending_fetch.h"

#include <sys/syscall.h>
#include <unistd.h>

std::string describeHelper(const PendingFetch& fetch)
{
    return "fetch helper \"" + fetch.Helper.string() + "\"";
}

// Through syscall: glibc 2.36's <sys/pidfd.h> declares this without C linkage.
int signalPidfd(int pidfd, int signal)
{
    return int(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}
