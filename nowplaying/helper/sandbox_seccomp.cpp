// SPDX-License-Identifier: MIT
// In the helper: the sandbox's seccomp filter, built from the table of a fetch's calls, and
// the trap that names the first call it refused.

#include "sandbox_seccomp.h"
#include "sandbox_calls.h"
#include "sandbox_failure.h"
#include "sandbox_switches.h"

#include <linux/seccomp.h>
#include <seccomp.h>

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using SeccompFilter = std::unique_ptr<void, decltype(&seccomp_release)>;

// The first call the filter trapped, or -1: written by the SIGSYS handler, read once the fetch
// has failed. Lock-free, so async-signal-safe.
std::atomic<long> firstTrapped{-1};
static_assert(std::atomic<long>::is_always_lock_free);

#if defined(__x86_64__) || defined(__aarch64__)
// Any call the filter does not name is trapped here: it notes the first and fails the call
// with ENOSYS, as the kernel fails a call it does not know, so that the fetch fails in its
// own words and the helper can then name the call. With every signal blocked, as glibc blocks
// them around a thread's start, the kernel kills the helper with SIGSYS instead.
void trapped(int, siginfo_t* info, void* context)
{
    long none = -1;
    firstTrapped.compare_exchange_strong(none, info->si_syscall);
    auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    registers.gregs[REG_RAX] = -ENOSYS;
#else
    registers.regs[0] = std::uint64_t(-ENOSYS);
#endif
}

std::string trapUnlisted(std::uint32_t& action)
{
    struct sigaction handler = {};
    handler.sa_sigaction = trapped;
    handler.sa_flags = SA_SIGINFO;
    if (sigemptyset(&handler.sa_mask) != 0 || sigaction(SIGSYS, &handler, nullptr) != 0)
        return sandboxFailure("SIGSYS handler", errno);
    action = SCMP_ACT_TRAP;
    return {};
}
#else
// Where the handler cannot set the call's return value, a call not named fails with ENOSYS
// unnamed.
std::string trapUnlisted(std::uint32_t& action)
{
    action = SCMP_ACT_ERRNO(ENOSYS);
    return {};
}
#endif

}  // namespace

std::string enterSeccomp()
{
    // Not offered: a kernel without seccomp filters or their kill-process action, or an outer
    // policy (a container's) that refuses seccomp. libseccomp would only fail to build the filter.
    std::uint32_t killProcess = SECCOMP_RET_KILL_PROCESS;
    if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &killProcess) != 0) {
        if (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)
            return {};
        return sandboxFailure("asking seccomp's actions", errno);
    }
    std::uint32_t unlisted = 0;
    if (std::string failure = trapUnlisted(unlisted); !failure.empty())
        return failure;
    const SeccompFilter filter(seccomp_init(unlisted), seccomp_release);
    if (!filter)
        return "cannot enter the sandbox: seccomp_init failed";
    // Calls of another architecture would get past rules written for this one: 32-bit ones come
    // with another audit architecture, and libseccomp's x86_64 filter sends x32 ones (numbers
    // with bit 0x40000000) to this action too.
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); code != 0)
        return sandboxFailure("seccomp's action for other architectures", -code);
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1); code != 0)
        return sandboxFailure("seccomp's thread synchronisation", -code);
    // The kernel's own errno, not libseccomp's ECANCELED, so that a refusal can be told apart.
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_API_SYSRAWRC, 1); code != 0)
        return sandboxFailure("seccomp's error codes", -code);
    // A binary tree of the calls: faster to build and to run.
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2); code != 0)
        return sandboxFailure("seccomp's optimisation", -code);
    if (std::string failure = addFetchRules(filter.get(), unlisted, seccomp_arch_native()); !failure.empty())
        return failure;
    const int code = seccomp_load(filter.get());
    // With no_new_privs set, only an outer policy such as a container's refuses a filter.
    if (code == -ENOSYS || code == -EOPNOTSUPP || code == -EPERM)
        return {};
    if (code != 0)
        return sandboxFailure("seccomp_load", -code);
    onceConfined();
    return {};
}

std::string sandboxRefusal()
{
    const long call = firstTrapped.load();
    if (call < 0)
        return {};
    const std::unique_ptr<char, decltype(&std::free)> name(
        seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, int(call)), std::free);
    return "the sandbox refused the system call " + (name ? std::string(name.get()) : std::to_string(call));
}
