// SPDX-License-Identifier: MIT
// The sandbox's switches in the test build of the helper: RP_SANDBOX=off leaves it unconfined,
// RP_SANDBOX_LANDLOCK_ABI=N takes the kernel's Landlock as at most ABI N (0: none), and
// RP_SANDBOX_UNLISTED_CALL=once has it make one call that is no fetch's once it is confined,
// as code run in it might; =blocked makes that call with every signal blocked.

#include "sandbox_switches.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace {

std::string_view variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

bool sandboxSwitchedOff()
{
    return variable("RP_SANDBOX") == "off";
}

long landlockAbiToUse(long kernelAbi)
{
    const std::string_view cap = variable("RP_SANDBOX_LANDLOCK_ABI");
    return cap.empty() ? kernelAbi : std::min(kernelAbi, std::strtol(cap.data(), nullptr, 10));
}

void onceConfined()
{
    const std::string_view how = variable("RP_SANDBOX_UNLISTED_CALL");
    sigset_t all;
    if (how == "blocked" && (sigfillset(&all) != 0 || sigprocmask(SIG_BLOCK, &all, nullptr) != 0))
        std::abort();
    if (how == "once" || how == "blocked")
        if (const long watcher = syscall(SYS_inotify_init1, IN_CLOEXEC); watcher >= 0)
            close(int(watcher));
    if (how == "blocked" && sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0)
        std::abort();
}
