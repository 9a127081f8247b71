// SPDX-License-Identifier: MIT
// In the helper: the sandbox, layer by layer. First what leaves no trace of the helper behind
// it: no core file, nothing of its memory to a debugger, a bound on its memory; then no_new_privs,
// Landlock, no working directory of the user's, and the seccomp filter.

#include "sandbox.h"

#include "sandbox_failure.h"
#include "sandbox_landlock.h"
#include "sandbox_seccomp.h"
#include "sandbox_switches.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A fetch maps about 23 MiB of address space, 14 MiB of it resident: this leaves room for forty
// times that, and keeps code that allocates without end from taking the machine's memory. The
// sanitizers' builds reserve terabytes of shadow memory, so there the bound is left to the system.
constexpr rlim_t addressSpaceCap = rlim_t(1) << 30;

std::string limit(int resource, rlim_t value, std::string_view name)
{
    const rlimit bound{value, value};
    return setrlimit(resource, &bound) == 0 ? std::string() : sandboxFailure(name, errno);
}

}  // namespace

std::string enterSandbox(const std::vector<std::uint16_t>& connectPorts)
{
    if (sandboxSwitchedOff())
        return {};
    // exec makes a process dumpable again, so the helper itself says it is not: a crash then
    // writes no core file and hands a core handler (systemd-coredump, apport) nothing, and no
    // process of the user's may ptrace it or read its /proc files. A core limit of 0 guards
    // the file a second time.
    if (prctl(PR_SET_DUMPABLE, 0) != 0)
        return sandboxFailure("PR_SET_DUMPABLE", errno);
    if (std::string failure = limit(RLIMIT_CORE, 0, "RLIMIT_CORE"); !failure.empty())
        return failure;
#ifndef RP_SANDBOX_FOR_SANITIZERS
    if (std::string failure = limit(RLIMIT_AS, addressSpaceCap, "RLIMIT_AS"); !failure.empty())
        return failure;
#endif
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return sandboxFailure("PR_SET_NO_NEW_PRIVS", errno);
    if (std::string failure = enterLandlock(connectPorts); !failure.empty())
        return failure;
    // After Landlock, whose paths (the user's trust among them) may be relative to the
    // directory the helper was started in.
    if (chdir("/") != 0)
        return sandboxFailure("chdir /", errno);
    return enterSeccomp();
}
