// SPDX-License-Identifier: MIT
// The fetch helper's sandbox: Landlock for files, TCP ports, signals and abstract sockets; a
// seccomp filter that lets through only the calls of a fetch, on every kernel.

#include "nowplaying/helper/sandbox.h"

#include <linux/landlock.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <openssl/x509.h>
#include <seccomp.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

// Debian 12's kernel headers (Linux 6.1) know Landlock up to ABI 2.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP  // and the rest of ABI 4
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#define LANDLOCK_RULE_NET_PORT 2
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace {

// struct landlock_ruleset_attr as of ABI 6; the kernel is told the size of the part its ABI knows.
struct RulesetAttributes {
    std::uint64_t HandledAccessFs = 0;
    std::uint64_t HandledAccessNet = 0;  // ABI 4
    std::uint64_t Scoped = 0;            // ABI 6
};

// struct landlock_net_port_attr (ABI 4).
struct NetPortRule {
    std::uint64_t AllowedAccess = 0;
    std::uint64_t Port = 0;
};

struct Descriptor {
    int Fd = -1;
    explicit Descriptor(int fd)
        : Fd(fd)
    { }
    ~Descriptor()
    {
        if (Fd >= 0)
            close(Fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

using SeccompFilter = std::unique_ptr<void, decltype(&seccomp_release)>;

struct ClosedDirectory {
    void operator()(DIR* directory) const { closedir(directory); }
};

std::string failed(std::string_view step, int error)
{
    return "cannot enter the sandbox: " + std::string(step) + ": " + std::strerror(error);
}

#ifdef RP_TESTING_HOOKS
// Test builds only: RP_SANDBOX=off leaves the helper unconfined, and RP_SANDBOX_LANDLOCK_ABI=N
// takes the kernel's Landlock as at most ABI N (0: none), so one kernel stands in for older ones.
bool sandboxSwitchedOff()
{
    const char* value = std::getenv("RP_SANDBOX");
    return value && std::string_view(value) == "off";
}

long cappedAbi(long abi)
{
    const char* cap = std::getenv("RP_SANDBOX_LANDLOCK_ABI");
    return cap && *cap ? std::min(abi, std::strtol(cap, nullptr, 10)) : abi;
}

// RP_SANDBOX_UNLISTED_CALL=once has the helper make one call that is no fetch's once it is
// confined, as code run in it might; =blocked makes it with every signal blocked.
void makeUnlistedCall()
{
    const char* value = std::getenv("RP_SANDBOX_UNLISTED_CALL");
    const std::string_view how = value ? value : "";
    sigset_t all;
    if (how == "blocked" && (sigfillset(&all) != 0 || sigprocmask(SIG_BLOCK, &all, nullptr) != 0))
        std::abort();
    if (how == "once" || how == "blocked")
        if (const long watcher = syscall(SYS_inotify_init1, IN_CLOEXEC); watcher >= 0)
            close(int(watcher));
    if (how == "blocked" && sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0)
        std::abort();
}
#else
bool sandboxSwitchedOff()
{
    return false;
}

long cappedAbi(long abi)
{
    return abi;
}

void makeUnlistedCall() { }
#endif

std::uint64_t handledFileAccess(long abi)
{
    std::uint64_t access = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE
        | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE
        | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG
        | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK
        | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        access |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        access |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5)
        access |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return access;
}

void appendList(std::vector<std::string>& paths, const char* list)
{
    for (std::string_view rest = list ? list : ""; !rest.empty();) {
        const auto colon = rest.find(':');
        if (const std::string_view item = rest.substr(0, colon); !item.empty())
            paths.emplace_back(item);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
}

// What a fetch reads, found with strace across the default trust, SSL_CERT_FILE, SSL_CERT_DIR,
// a proxy and a failing name lookup. The resolver thread loads NSS modules lazily.
constexpr std::string_view systemTrees[] = {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/etc/ssl"};
constexpr const char* systemFiles[] = {"/etc/ld.so.cache", "/etc/nsswitch.conf", "/etc/host.conf", "/etc/hosts",
                                       "/etc/resolv.conf", "/etc/gai.conf",      "/etc/localtime"};

bool inSystemTree(std::string_view path)
{
    if (!path.starts_with('/') || path.find("..") != std::string_view::npos)
        return false;
    for (const std::string_view tree : systemTrees)
        if (path.starts_with(tree) && path.size() > tree.size() && path[tree.size()] == '/')
            return true;
    return false;
}

// The links of a hashed directory that may lead where nothing else grants reading: Landlock
// judges the file a link leads to, and a user's directory may link anywhere. A link to a name
// in the same directory (openssl rehash's) is covered by that name's entry, and one into a
// system tree by the tree. Each link costs one readlink: for the 280 entries of a copy of
// /etc/ssl/certs, about a millisecond of the helper's start.
void appendLinksOut(std::vector<std::string>& paths, const std::string& directory)
{
    const std::unique_ptr<DIR, ClosedDirectory> listing(opendir(directory.c_str()));
    if (!listing)
        return;
    while (const dirent* entry = readdir(listing.get())) {
        if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
            continue;
        std::array<char, PATH_MAX> target{};
        const ssize_t length = readlinkat(dirfd(listing.get()), entry->d_name, target.data(), target.size() - 1);
        if (length <= 0)
            continue;  // no link after all
        const std::string_view to(target.data(), std::size_t(length));
        if (to.find('/') == std::string_view::npos || inSystemTree(to))
            continue;
        paths.push_back(directory + "/" + entry->d_name);  // allowReading follows it to its end
    }
}

std::vector<std::string> readablePaths()
{
    std::vector<std::string> paths(std::begin(systemTrees), std::end(systemTrees));
    paths.insert(paths.end(), std::begin(systemFiles), std::end(systemFiles));
    // OpenSSL's own defaults, such as /etc/pki/tls on Fedora, for a trust that falls back on them.
    paths.emplace_back(X509_get_default_cert_file());
    appendList(paths, X509_get_default_cert_dir());
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
        paths.emplace_back(bundle);
    std::vector<std::string> directories;
    appendList(directories, std::getenv("SSL_CERT_DIR"));
    for (const std::string& directory : directories) {
        paths.push_back(directory);
        appendLinksOut(paths, directory);
    }
#ifdef RP_SANDBOX_FOR_SANITIZERS
    // Test presets only: the sanitizers read their own process's maps and tasks for a report.
    paths.emplace_back("/proc/self");
#endif
    return paths;
}

// Grants reading beneath the path; a path that does not exist, or that the user could not
// read anyway, is skipped.
std::string allowReading(int ruleset, const std::string& path)
{
    const Descriptor target(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (target.Fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP))
        return {};
    if (target.Fd < 0)
        return failed("opening " + path, errno);
    struct stat status = {};
    if (fstat(target.Fd, &status) != 0)
        return failed("looking at " + path, errno);
    // A rule on a file may only carry rights that apply to files.
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | (S_ISDIR(status.st_mode) ? LANDLOCK_ACCESS_FS_READ_DIR : 0);
    rule.parent_fd = target.Fd;
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        return failed("landlock_add_rule for " + path, errno);
    return {};
}

std::string enterLandlock(const std::vector<std::uint16_t>& connectPorts)
{
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0 && (errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM))
        return {};  // not built, not enabled, or refused by a container's own policy
    if (abi < 0)
        return failed("asking Landlock's version", errno);
    abi = cappedAbi(abi);
    if (abi <= 0)
        return {};

    RulesetAttributes attributes;
    attributes.HandledAccessFs = handledFileAccess(abi);
    std::size_t size = sizeof attributes.HandledAccessFs;
    if (abi >= 4) {
        // TCP bind is handled and granted nowhere, so nothing can listen; connect is granted on
        // the fetch's ports alone, so no other local service is reached. Landlock's rules go by
        // port, to any address.
        attributes.HandledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
        size = offsetof(RulesetAttributes, Scoped);
    }
    if (abi >= 6) {
        attributes.Scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
        size = sizeof attributes;
    }
    const Descriptor ruleset(int(syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
    if (ruleset.Fd < 0)
        return failed("landlock_create_ruleset", errno);
    for (const std::string& path : readablePaths())
        if (std::string failure = allowReading(ruleset.Fd, path); !failure.empty())
            return failure;
    for (const std::uint16_t port : connectPorts) {
        const NetPortRule rule{LANDLOCK_ACCESS_NET_CONNECT_TCP, port};
        if (abi >= 4 && syscall(SYS_landlock_add_rule, ruleset.Fd, LANDLOCK_RULE_NET_PORT, &rule, 0) != 0)
            return failed("landlock_add_rule for TCP port " + std::to_string(port), errno);
    }
    if (syscall(SYS_landlock_restrict_self, ruleset.Fd, 0) != 0)
        return failed("landlock_restrict_self", errno);
    return {};
}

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

struct SeccompRules {
    scmp_filter_ctx Filter;
    std::string Failure;  // the first rule that could not be added
};

void addRule(SeccompRules& rules, std::uint32_t action, const char* name,
             std::initializer_list<scmp_arg_cmp> conditions)
{
    const int number = seccomp_syscall_resolve_name(name);
    if (!rules.Failure.empty() || number < 0)
        return;  // not a call of this architecture, or newer than libseccomp: refused by default
    const std::vector<scmp_arg_cmp> list(conditions);
    if (const int code = seccomp_rule_add_array(rules.Filter, action, number, unsigned(list.size()), list.data());
        code != 0)
        rules.Failure = failed(std::string("seccomp rule for ") + name, -code);
}

void allow(SeccompRules& rules, const char* name, std::initializer_list<scmp_arg_cmp> conditions = {})
{
    addRule(rules, SCMP_ACT_ALLOW, name, conditions);
}

// A refusal the caller expects and gets past, given its own errno rather than trapped, so
// that it is never taken for the call that broke a fetch.
void refuse(SeccompRules& rules, const char* name, int error, std::initializer_list<scmp_arg_cmp> conditions = {})
{
    addRule(rules, SCMP_ACT_ERRNO(std::uint32_t(error)), name, conditions);
}

// Any of these opens for writing, or makes a file.
constexpr std::uint32_t writingFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

#ifdef RP_SANDBOX_FOR_SANITIZERS
// Test presets only: what ASan, UBSan, LSan and TSan call beyond a fetch's.
void addSanitizers(SeccompRules& rules)
{
    for (const char* name : {// each thread's stack for their signal handlers
                             "sigaltstack",
                             // LeakSanitizer, at the end: a tracer task lists the threads by x86_64's
                             // older getdents, stops each with ptrace and waits for it
                             "getdents", "ptrace", "wait4", "getppid",
                             // a report looks at the binaries it names
                             "stat", "readlink",
                             // ThreadSanitizer's background thread; and threads' own ids
                             "nanosleep", "gettid"})
        allow(rules, name);
    // Their own open, rather than glibc's openat; read-only likewise.
    allow(rules, "open", {hasNone(1, writingFlags)});
    // The tracer shares the helper's memory, files and descriptors, but is no thread of it; it
    // dies with the helper, which lets it trace and, if it must, makes itself dumpable for it.
    allow(rules, "clone", {low32Is(0, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED)});
    allow(rules, "prctl", {low32Is(0, PR_SET_PDEATHSIG), low32Is(1, SIGKILL)});
    for (const std::uint32_t option : {PR_SET_PTRACER, PR_GET_DUMPABLE, PR_SET_DUMPABLE})
        allow(rules, "prctl", {low32Is(0, option)});
    // A pipe tells them whether memory is readable, as UBSan's vptr check asks; isatty, whether
    // a report has colours.
    allow(rules, "pipe2");
    allow(rules, "ioctl", {low32Is(1, TCGETS)});
}
#endif

// What glibc, OpenSSL and libcurl call in a fetch, found with strace across the default trust,
// SSL_CERT_FILE, SSL_CERT_DIR, a proxy, HTTP/1.1 and HTTP/2, gzip, redirects, IPv4 and IPv6, a
// failing name lookup and every failure the fetch tests provoke, on Debian 12 and 13; and the
// few that a trace on one machine may not show, each with its reason. Names this architecture
// lacks (open, access and poll on arm64, whose glibc calls openat, faccessat and ppoll) are
// skipped.
void addAllowed(SeccompRules& rules)
{
    for (const char* name : {// the answer, the sockets and the files opened for reading; fstat is
                             // Debian 13's, OpenSSL 3.5 looking at what it reads
                             "read", "write", "close", "lseek", "fstat", "newfstatat", "getdents64", "poll", "ppoll",
                             // OpenSSL asks whether its default bundle is there
                             "access", "faccessat",
                             // the network: nothing listens or accepts, for neither call is here.
                             // UDP sockets are a name lookup's; bind and recvmsg, the netlink
                             // request of glibc's sorting of several addresses; writev, its name
                             // lookup over TCP
                             "connect", "bind", "getsockname", "getpeername", "getsockopt", "setsockopt", "sendto",
                             "sendmmsg", "recvfrom", "recvmsg", "writev",
                             // libcurl 8's wakeup, in place of a socket pair
                             "eventfd2",
                             // memory; with execute too, for the NSS modules that the resolver
                             // thread loads late, as nsswitch.conf names them
                             "brk", "mmap", "munmap", "mprotect", "mremap", "madvise",
                             // glibc aborts a new thread whose rseq registration fails
                             "rseq", "set_robust_list",
                             // every futex operation, for libcurl's resolver thread and OpenSSL's
                             // locks; sched_getaffinity, as glibc counts the processors
                             "futex", "sched_yield", "sched_getaffinity",
                             // the vDSO's fallbacks, where it has none; getrandom, as OpenSSL would
                             // otherwise turn to /dev/urandom, which Landlock does not grant
                             "clock_gettime", "gettimeofday", "time", "getrandom",
                             // SIGPIPE ignored around each transfer, masks around a thread's start,
                             // and the return from the SIGSYS handler; the kernel's own restart of
                             // a wait that a signal interrupted
                             "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "restart_syscall",
                             // OpenSSL's and glibc's
                             "getpid", "uname",
                             // the end
                             "exit", "exit_group"})
        allow(rules, name);

    // Read-only, as Landlock grants nothing else. O_TMPFILE needs a write mode.
    allow(rules, "openat", {hasNone(2, writingFlags)});

    // A thread's flags, as glibc's pthread_create gives them: no fork, no vfork, no namespace.
    constexpr std::uint32_t thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM
        | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    allow(rules, "clone", {low32Is(0, thread)});
    // clone3's flags are in a struct, which a filter cannot read; glibc falls back to clone.
    refuse(rules, "clone3", ENOSYS);
    // Likewise a struct; glibc's openat never needs it.
    refuse(rules, "openat2", ENOSYS);

    // IPv4 and IPv6, stream sockets as TCP and datagram ones as UDP, each also as protocol 0:
    // IPPROTO_MPTCP would reach a plain TCP listener past Landlock's connect rule. Netlink only
    // for routes, which glibc's address sorting reads.
    for (const std::uint32_t family : {AF_INET, AF_INET6})
        for (const auto& [type, protocol] : {std::pair<std::uint32_t, std::uint32_t>{SOCK_STREAM, IPPROTO_TCP},
                                             std::pair<std::uint32_t, std::uint32_t>{SOCK_DGRAM, IPPROTO_UDP}})
            for (const std::uint32_t asked : {0U, protocol})
                allow(rules, "socket", {low32Is(0, family), socketTypeIs(1, type), low32Is(2, asked)});
    allow(rules, "socket", {low32Is(0, AF_NETLINK), socketTypeIs(1, SOCK_RAW), low32Is(2, NETLINK_ROUTE)});
    // glibc asks nscd's Unix socket first at each name lookup, and goes on without it.
    refuse(rules, "socket", EAFNOSUPPORT, {low32Is(0, AF_UNIX)});
    // libcurl 7.88's wakeup and its resolver's: a connected stream pair reaches nothing else,
    // where a datagram one may send to any Unix socket by name.
    allow(rules, "socketpair", {low32Is(0, AF_UNIX), socketTypeIs(1, SOCK_STREAM), low32Is(2, 0)});

    // No F_SETOWN, F_SETOWN_EX, F_SETSIG, F_SETLEASE or F_NOTIFY, and never O_ASYNC: each would
    // have the kernel signal another process, the window's among them.
    for (const std::uint32_t command : {F_GETFL, F_SETFD})
        allow(rules, "fcntl", {low32Is(1, command)});
    allow(rules, "fcntl", {low32Is(1, F_SETFL), hasNone(2, O_ASYNC)});

    // glibc's resolver sizes each answer with FIONREAD. Nothing else: no FIOASYNC, FIOSETOWN or
    // SIOCSPGRP, which signal as F_SETOWN does, and none of a terminal's.
    allow(rules, "ioctl", {low32Is(1, FIONREAD)});

    // Only the helper itself, as abort() signals it: an abort in a library ends the helper
    // rather than return.
    allow(rules, "tgkill", {{0, SCMP_CMP_EQ, std::uint64_t(getpid()), 0}});

#ifdef RP_SANDBOX_FOR_SANITIZERS
    addSanitizers(rules);
#endif
}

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
        return failed("SIGSYS handler", errno);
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

std::string enterSeccomp()
{
    // Not offered: a kernel without seccomp filters or their kill-process action, or an outer
    // policy (a container's) that refuses seccomp. libseccomp would only fail to build the filter.
    std::uint32_t killProcess = SECCOMP_RET_KILL_PROCESS;
    if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &killProcess) != 0) {
        if (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)
            return {};
        return failed("asking seccomp's actions", errno);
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
        return failed("seccomp's action for other architectures", -code);
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1); code != 0)
        return failed("seccomp's thread synchronisation", -code);
    // The kernel's own errno, not libseccomp's ECANCELED, so that a refusal can be told apart.
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_API_SYSRAWRC, 1); code != 0)
        return failed("seccomp's error codes", -code);
    // A binary tree of the calls: faster to build and to run.
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2); code != 0)
        return failed("seccomp's optimisation", -code);
    SeccompRules rules{filter.get(), {}};
    addAllowed(rules);
    if (!rules.Failure.empty())
        return rules.Failure;
    const int code = seccomp_load(filter.get());
    // With no_new_privs set, only an outer policy such as a container's refuses a filter.
    if (code == -ENOSYS || code == -EOPNOTSUPP || code == -EPERM)
        return {};
    if (code != 0)
        return failed("seccomp_load", -code);
    makeUnlistedCall();
    return {};
}

}  // namespace

std::string enterSandbox(const std::vector<std::uint16_t>& connectPorts)
{
    if (sandboxSwitchedOff())
        return {};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failed("PR_SET_NO_NEW_PRIVS", errno);
    if (std::string failure = enterLandlock(connectPorts); !failure.empty())
        return failure;
    return enterSeccomp();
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
