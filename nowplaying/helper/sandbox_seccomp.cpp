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
#if defined(__powerpc64__)
#include <asm/ptrace.h>  // PT_R3, PT_CCR, PT_TRAP
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace {

using SeccompFilter = std::unique_ptr<void, decltype(&seccomp_release)>;

// The first call the filter trapped, or -1: written by the SIGSYS handler, read once the fetch
// has failed. Lock-free, so async-signal-safe.
std::atomic<long> firstTrapped{-1};
static_assert(std::atomic<long>::is_always_lock_free);

// Where the trap can set the call's return value: each Debian architecture's place for it.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__) || defined(__powerpc64__)     \
    || defined(__s390x__) || (defined(__riscv) && __riscv_xlen == 64)
void failWithENOSYS(mcontext_t& registers)
{
#if defined(__x86_64__)
    registers.gregs[REG_RAX] = -ENOSYS;
#elif defined(__aarch64__)
    registers.regs[0] = std::uint64_t(-ENOSYS);
#elif defined(__i386__)
    registers.gregs[REG_EAX] = -ENOSYS;
#elif defined(__arm__)
    registers.arm_r0 = std::uint32_t(-ENOSYS);
#elif defined(__powerpc64__)
    // sc returns a positive errno with CR0's summary overflow bit set; scv (glibc's on POWER9)
    // returns -errno. The kernel's trap number tells which made the call.
    constexpr unsigned long scvTrap = 0x3000, summaryOverflow = 0x10000000;
    if ((registers.gp_regs[PT_TRAP] & ~0xfUL) == scvTrap) {
        registers.gp_regs[PT_R3] = std::uint64_t(-ENOSYS);
    } else {
        registers.gp_regs[PT_R3] = ENOSYS;
        registers.gp_regs[PT_CCR] |= summaryOverflow;
    }
#elif defined(__s390x__)
    registers.gregs[2] = std::uint64_t(-ENOSYS);
#else
    registers.__gregs[REG_A0] = std::uint64_t(-ENOSYS);
#endif
}

#if defined(__i386__)
// i386's glibc makes every socket call through socketcall, whose arguments are behind a pointer
// that a filter cannot follow; and libseccomp's rules for socketcall compare that pointer as if
// it were the call's arguments, which a made-up address can pass. So a filter of its own traps
// every socketcall, and the trap makes the sub-call as the direct call (Linux 4.3 and later),
// which the fetch's filter judges by its arguments as on any other architecture.
//
// By sub-call (linux/net.h): the direct call, and how many arguments socketcall passes it.
// accept, send and recv are i386's accept4, sendto and recvfrom, the arguments left 0.
constexpr long directCalls[] = {-1,
                                SYS_socket,
                                SYS_bind,
                                SYS_connect,
                                SYS_listen,
                                SYS_accept4,
                                SYS_getsockname,
                                SYS_getpeername,
                                SYS_socketpair,
                                SYS_sendto,
                                SYS_recvfrom,
                                SYS_sendto,
                                SYS_recvfrom,
                                SYS_shutdown,
                                SYS_setsockopt,
                                SYS_getsockopt,
                                SYS_sendmsg,
                                SYS_recvmsg,
                                SYS_accept4,
                                SYS_recvmmsg,
                                SYS_sendmmsg};
constexpr int argumentCounts[] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5, 5, 3, 3, 4, 5, 4};
static_assert(std::size(directCalls) == std::size(argumentCounts));

// Set while the trap makes a sub-call: that call, if the filter refuses it, fails with ENOSYS
// unnamed, as a refused socket call fails quietly elsewhere (nscd's Unix socket, netlink).
std::atomic<bool> remaking{false};

// A socketcall made as its direct call, or false if it is not one.
bool remadeSocketcall(long call, mcontext_t& registers)
{
    const auto subCall = static_cast<unsigned long>(registers.gregs[REG_EBX]);
    if (call != SYS_socketcall || subCall == 0 || subCall >= std::size(directCalls))
        return false;
    // From the caller's memory, as the kernel would read it, aligned or not: a bad address
    // ends the helper.
    unsigned long arguments[6] = {};
    std::memcpy(arguments, reinterpret_cast<const void*>(registers.gregs[REG_ECX]),
                std::size_t(argumentCounts[subCall]) * sizeof(unsigned long));
    const int callersErrno = errno;
    remaking = true;
    const long result = syscall(directCalls[subCall], arguments[0], arguments[1], arguments[2], arguments[3],
                                arguments[4], arguments[5]);
    remaking = false;
    registers.gregs[REG_EAX] = result < 0 ? -errno : result;
    errno = callersErrno;
    return true;
}

// Loaded first, as the fetch's filter refuses seccomp itself; a libseccomp code.
int trapSocketcall()
{
    const SeccompFilter filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
    if (!filter)
        return -ENOMEM;
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1); code != 0)
        return code;
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_API_SYSRAWRC, 1); code != 0)
        return code;
    if (const int code = seccomp_rule_add(filter.get(), SCMP_ACT_TRAP, SCMP_SYS(socketcall), 0); code != 0)
        return code;
    return seccomp_load(filter.get());
}
#endif

// Any call the filter does not name is trapped here: it notes the first and fails the call
// with ENOSYS, as the kernel fails a call it does not know, so that the fetch fails in its
// own words and the helper can then name the call. With every signal blocked, as glibc blocks
// them around a thread's start, the kernel kills the helper with SIGSYS instead.
void trapped(int, siginfo_t* info, void* context)
{
    auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__i386__)
    if (remadeSocketcall(info->si_syscall, registers))
        return;
    if (!remaking) {
        long none = -1;
        firstTrapped.compare_exchange_strong(none, info->si_syscall);
    }
#else
    long none = -1;
    firstTrapped.compare_exchange_strong(none, info->si_syscall);
#endif
    failWithENOSYS(registers);
}

std::string trapUnlisted(std::uint32_t& action)
{
    struct sigaction handler = {};
    handler.sa_sigaction = trapped;
    // Not deferred: a call that the trap itself makes may be trapped in turn.
    handler.sa_flags = SA_SIGINFO | SA_NODEFER;
    if (sigemptyset(&handler.sa_mask) != 0 || sigaction(SIGSYS, &handler, nullptr) != 0)
        return sandboxFailure("SIGSYS handler", errno);
    action = SCMP_ACT_TRAP;
    return {};
}
#else
// Elsewhere a call not named fails with ENOSYS, unnamed.
std::string trapUnlisted(std::uint32_t& action)
{
    action = SCMP_ACT_ERRNO(ENOSYS);
    return {};
}
#endif

// With no_new_privs set, only an outer policy such as a container's refuses a filter.
bool refusedByOuterPolicy(int code)
{
    return code == -ENOSYS || code == -EOPNOTSUPP || code == -EPERM;
}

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
#if defined(__i386__)
    if (const int code = trapSocketcall(); code != 0)
        return refusedByOuterPolicy(code) ? std::string() : sandboxFailure("seccomp's socketcall filter", -code);
#endif
    const int code = seccomp_load(filter.get());
    if (refusedByOuterPolicy(code))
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
