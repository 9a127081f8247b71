// SPDX-License-Identifier: MIT
// In the helper: the calls its seccomp filter lets through, one table. What glibc, OpenSSL and
// libcurl call in a fetch, found with strace across the default trust, SSL_CERT_FILE,
// SSL_CERT_DIR, a proxy, HTTP/1.1 and HTTP/2, gzip, redirects, IPv4 and IPv6, a failing name
// lookup and every failure the fetch tests provoke, on Debian 12 and 13; and the few that a
// trace on one machine may not show, each with its reason. Names this architecture lacks
// (open, access and poll on arm64, whose glibc calls openat, faccessat and ppoll) are skipped,
// and a row of another architecture's goes in its own #if.

#include "sandbox_calls.h"
#include "sandbox_failure.h"

#include <linux/netlink.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace {

// Equality goes by the low 32 bits of an int argument, as the kernel reads it, so that stray
// high bits cannot slip a call past a rule.
scmp_arg_cmp low32Is(unsigned argument, std::uint32_t value)
{
    return {argument, SCMP_CMP_MASKED_EQ, 0xffffffffU, value};
}

// None of the bits set (in the low 32).
scmp_arg_cmp hasNone(unsigned argument, std::uint32_t bits)
{
    return {argument, SCMP_CMP_MASKED_EQ, bits, 0};
}

// A socket's type, its SOCK_NONBLOCK and SOCK_CLOEXEC taken off: any other bit fails the rule.
scmp_arg_cmp socketTypeIs(unsigned argument, std::uint32_t type)
{
    return {argument, SCMP_CMP_MASKED_EQ, 0xffffffffU & ~std::uint32_t(SOCK_NONBLOCK | SOCK_CLOEXEC), type};
}

// Any of these opens for writing, or makes a file.
constexpr std::uint32_t writingFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// A thread's flags, as glibc's pthread_create gives them: no fork, no vfork, no namespace.
constexpr std::uint32_t threadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM
    | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// The calls that socketcall multiplexes, as libseccomp adds a rule of each on an architecture
// that has socketcall: twice, the direct call with its conditions and socketcall's sub-call,
// whose arguments are behind a pointer, without them.
bool multiplexed(std::string_view name)
{
    static constexpr std::string_view calls[] = {
        "socket",     "bind",    "connect", "listen",  "accept",   "getsockname", "getpeername",
        "socketpair", "send",    "recv",    "sendto",  "recvfrom", "shutdown",    "setsockopt",
        "getsockopt", "sendmsg", "recvmsg", "accept4", "recvmmsg", "sendmmsg",
    };
    return std::ranges::find(calls, name) != std::ranges::end(calls);
}

}  // namespace

std::vector<CallRule> fetchCalls()
{
    std::vector<CallRule> calls{
        // The answer, the sockets and the files opened for reading; fstat is Debian 13's,
        // OpenSSL 3.5 looking at what it reads.
        {"read"},
        {"write"},
        {"close"},
        {"lseek"},
        {"fstat"},
        {"newfstatat"},
        {"getdents64"},
        {"poll"},
        {"ppoll"},
        // Read-only, as Landlock grants nothing else. O_TMPFILE needs a write mode.
        {"openat", {hasNone(2, writingFlags)}},
        // clone3's flags and openat2's how are in a struct, which a filter cannot read; glibc
        // falls back to clone and never needs openat2.
        {"clone3", {}, ENOSYS},
        {"openat2", {}, ENOSYS},
        // OpenSSL asks whether its default bundle is there.
        {"access"},
        {"faccessat"},

        // The network. Nothing binds, listens or accepts, for none of those calls is here.
        // The only bind of a fetch is glibc's, of the netlink socket it reads the interfaces'
        // addresses from to sort a name's several addresses; no filter can tell that bind from
        // a Unix or UDP one, so netlink is refused below. glibc then sorts by RFC 6724 without
        // the interfaces' prefixes: a station's IPv6 and IPv4 loopback addresses keep their
        // order (::1 first), and only an address on the local network no longer goes ahead of
        // one that is not. sendto and recvfrom carry the name lookup over UDP, writev over TCP;
        // getsockopt is libcurl's SO_ERROR.
        {"connect"},
        {"getsockname"},
        {"getpeername"},
        {"getsockopt"},
        {"sendto"},
        {"sendmmsg"},
        {"recvfrom"},
        {"writev"},
        // Only the options a fetch sets: libcurl's TCP_NODELAY, and glibc's ICMP errors on the
        // name lookup's UDP socket, IPv6's for a name server of IPv6. No SO_REUSEADDR or
        // SO_REUSEPORT (which would share a port of another's), multicast membership or filter.
        {"setsockopt", {low32Is(1, IPPROTO_TCP), low32Is(2, TCP_NODELAY)}},
        {"setsockopt", {low32Is(1, SOL_IP), low32Is(2, IP_RECVERR)}},
        {"setsockopt", {low32Is(1, SOL_IPV6), low32Is(2, IPV6_RECVERR)}},
        // IPv4 and IPv6, stream sockets as TCP and datagram ones as UDP, each also as protocol
        // 0: IPPROTO_MPTCP would reach a plain TCP listener past Landlock's connect rule.
        {"socket", {low32Is(0, AF_INET), socketTypeIs(1, SOCK_STREAM), low32Is(2, 0)}},
        {"socket", {low32Is(0, AF_INET), socketTypeIs(1, SOCK_STREAM), low32Is(2, IPPROTO_TCP)}},
        {"socket", {low32Is(0, AF_INET), socketTypeIs(1, SOCK_DGRAM), low32Is(2, 0)}},
        {"socket", {low32Is(0, AF_INET), socketTypeIs(1, SOCK_DGRAM), low32Is(2, IPPROTO_UDP)}},
        {"socket", {low32Is(0, AF_INET6), socketTypeIs(1, SOCK_STREAM), low32Is(2, 0)}},
        {"socket", {low32Is(0, AF_INET6), socketTypeIs(1, SOCK_STREAM), low32Is(2, IPPROTO_TCP)}},
        {"socket", {low32Is(0, AF_INET6), socketTypeIs(1, SOCK_DGRAM), low32Is(2, 0)}},
        {"socket", {low32Is(0, AF_INET6), socketTypeIs(1, SOCK_DGRAM), low32Is(2, IPPROTO_UDP)}},
        // glibc asks nscd's Unix socket first at each name lookup and goes on without it; and
        // without the netlink socket, it takes every family as configured.
        {"socket", {low32Is(0, AF_UNIX)}, EAFNOSUPPORT},
        {"socket", {low32Is(0, AF_NETLINK)}, EAFNOSUPPORT},
        // libcurl 7.88's wakeup and its resolver's: a connected stream pair reaches nothing
        // else, where a datagram one may send to any Unix socket by name.
        {"socketpair", {low32Is(0, AF_UNIX), socketTypeIs(1, SOCK_STREAM), low32Is(2, 0)}},
        // libcurl 8's wakeup, in place of a socket pair.
        {"eventfd2"},

        // Memory; with execute too, for the NSS modules that a name lookup loads late, as
        // nsswitch.conf names them.
        {"brk"},
        {"mmap"},
        {"munmap"},
        {"mprotect"},
        {"mremap"},
        {"madvise"},
        // libcap, which an NSS module such as systemd's mymachines brings in, reads the
        // capability bounding set as it loads: a read of the helper's own, which has none.
        {"prctl", {low32Is(0, PR_CAPBSET_READ)}},
        // The helper is one thread: it looks names up itself, before libcurl would start its
        // resolver thread. A new thread fails as where the user has no processes left: not
        // trapped, for glibc blocks every signal around its clone, and the trap would then
        // kill the helper rather than fail the call.
        {"clone", {low32Is(0, threadFlags)}, EAGAIN},
        // Every futex operation, for OpenSSL's locks; sched_getaffinity, as glibc counts the
        // processors.
        {"futex"},
        {"sched_yield"},
        {"sched_getaffinity"},
        // The vDSO's fallbacks, where it has none; getrandom, as OpenSSL would otherwise turn
        // to /dev/urandom, which Landlock does not grant.
        {"clock_gettime"},
        {"gettimeofday"},
        {"time"},
        {"getrandom"},
        // SIGPIPE ignored around each transfer, masks around abort() and the name lookup's timer, the return
        // from the SIGSYS handler; the kernel's own restart of a wait a signal interrupted.
        {"rt_sigaction"},
        {"rt_sigprocmask"},
        {"rt_sigreturn"},
        {"restart_syscall"},
        // The timer that bounds a name lookup.
        {"setitimer"},
        // OpenSSL's and glibc's; gettid, as abort() names the thread it signals.
        {"getpid"},
        {"gettid"},
        {"uname"},
        // The end.
        {"exit"},
        {"exit_group"},

        // glibc's resolver sizes each answer with FIONREAD. Nothing else: no FIOASYNC,
        // FIOSETOWN or SIOCSPGRP, which signal as F_SETOWN does, and none of a terminal's.
        {"ioctl", {low32Is(1, FIONREAD)}},
        // Only the helper itself, as abort() signals it: an abort in a library ends the helper
        // rather than return.
        {"tgkill", {{0, SCMP_CMP_EQ, std::uint64_t(getpid()), 0}}},
    };
    // No F_SETOWN, F_SETOWN_EX, F_SETSIG, F_SETLEASE or F_NOTIFY, and never O_ASYNC: each would
    // have the kernel signal another process, the window's among them. A 32-bit glibc's fcntl
    // is fcntl64.
    for (const char* fcntl : {"fcntl", "fcntl64"}) {
        calls.push_back({fcntl, {low32Is(1, F_GETFL)}});
        calls.push_back({fcntl, {low32Is(1, F_SETFD)}});
        calls.push_back({fcntl, {low32Is(1, F_SETFL), hasNone(2, O_ASYNC)}});
    }
#if __SIZEOF_LONG__ == 4
    // A 32-bit glibc's, traced on i386 and armhf: statx for every stat, for its 64-bit times; _llseek,
    // lseek with a 64-bit offset, as OpenSSL 3.5 steps back in what it reads; mmap2, its mmap,
    // for the memory and the late NSS modules above.
    calls.push_back({"statx"});
    calls.push_back({"_llseek"});
    calls.push_back({"mmap2"});
#endif
#if defined(__arm__)
    // armhf's glibc sends and receives by calls of their own, where others' send with sendto
    // and receive with recvfrom.
    calls.push_back({"send"});
    calls.push_back({"recv"});
#endif

#ifdef RP_SANDBOX_FOR_SANITIZERS
    // Test presets only: what ASan, UBSan, LSan and TSan call beyond a fetch's.
    const std::vector<CallRule> sanitizers{
        // Each thread's stack for their signal handlers.
        {"sigaltstack"},
        // LeakSanitizer, at the end: a tracer task lists the threads by x86_64's older
        // getdents, stops each with ptrace and waits for it.
        {"getdents"},
        {"ptrace"},
        {"wait4"},
        {"getppid"},
        // A report looks at the binaries it names.
        {"stat"},
        {"readlink"},
        // ThreadSanitizer's background thread.
        {"nanosleep"},
        // Their own open, rather than glibc's openat; read-only likewise.
        {"open", {hasNone(1, writingFlags)}},
        // The tracer shares the helper's memory, files and descriptors, but is no thread of
        // it; it dies with the helper, which lets it trace and, if it must, makes itself
        // dumpable for it.
        {"clone", {low32Is(0, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED)}},
        {"prctl", {low32Is(0, PR_SET_PDEATHSIG), low32Is(1, SIGKILL)}},
        {"prctl", {low32Is(0, PR_SET_PTRACER)}},
        {"prctl", {low32Is(0, PR_GET_DUMPABLE)}},
        {"prctl", {low32Is(0, PR_SET_DUMPABLE)}},
        // A pipe tells them whether memory is readable, as UBSan's vptr check asks; isatty,
        // whether a report has colours.
        {"pipe2"},
        {"ioctl", {low32Is(1, TCGETS)}},
    };
    calls.insert(calls.end(), sanitizers.begin(), sanitizers.end());
#endif
    return calls;
}

std::string addFetchRules(scmp_filter_ctx filter, std::uint32_t unlisted, std::uint32_t architecture)
{
    const bool socketcall = seccomp_syscall_resolve_name_arch(architecture, "socketcall") >= 0;
    for (const CallRule& rule : fetchCalls()) {
        // By this architecture's number, which libseccomp translates for the filter's. Negative:
        // not a call of this architecture, or newer than libseccomp, refused by default; or,
        // where socketcall multiplexes the socket calls, libseccomp's own number for one, which
        // it makes into the direct call and socketcall's sub-call.
        const int number = seccomp_syscall_resolve_name(rule.Name);
        if (number < 0 && !(socketcall && multiplexed(rule.Name)))
            continue;
        const std::uint32_t action = rule.Refusal == 0 ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(std::uint32_t(rule.Refusal));
        // A rule of the default's own action is the default already, and libseccomp refuses it.
        if (action == unlisted)
            continue;
        // Through socketcall, a refusal by argument cannot be told from the allowed calls of the
        // same sub-call, and libseccomp refuses it beside them: there the sub-call goes through
        // whatever its arguments, and the direct call with those arguments meets the default.
        if (socketcall && rule.Refusal != 0 && !rule.Conditions.empty() && multiplexed(rule.Name))
            continue;
        if (const int code = seccomp_rule_add_array(filter, action, number, unsigned(rule.Conditions.size()),
                                                    rule.Conditions.data());
            code != 0)
            return sandboxFailure(std::string("seccomp rule for ") + rule.Name, -code);
    }
    return {};
}
