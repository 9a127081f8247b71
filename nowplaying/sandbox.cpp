// SPDX-License-Identifier: MIT
// The fetch helper's sandbox: Landlock for files, TCP ports, signals and abstract sockets;
// a seccomp filter for what Landlock does not cover, and for kernels without it.

#include "nowplaying/sandbox.h"

#include <linux/landlock.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <openssl/x509.h>
#include <seccomp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#else
bool sandboxSwitchedOff()
{
    return false;
}

long cappedAbi(long abi)
{
    return abi;
}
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
// high bits cannot slip a call past a rule. Inequality reads all 64: high bits only refuse more.
scmp_arg_cmp low32Is(unsigned argument, std::uint32_t value)
{
    return {argument, SCMP_CMP_MASKED_EQ, 0xffffffffU, value};
}

scmp_arg_cmp hasBits(unsigned argument, std::uint32_t bits)
{
    return {argument, SCMP_CMP_MASKED_EQ, bits, bits};
}

scmp_arg_cmp isNot(unsigned argument, std::uint64_t value)
{
    return {argument, SCMP_CMP_NE, value, 0};
}

struct SeccompRules {
    scmp_filter_ctx Filter;
    std::string Failure;  // the first rule that could not be added
};

void refuse(SeccompRules& rules, const char* name, int error, std::initializer_list<scmp_arg_cmp> conditions = {})
{
    const int number = seccomp_syscall_resolve_name(name);
    if (!rules.Failure.empty() || number < 0)
        return;  // not a call of this architecture, or newer than libseccomp
    const std::vector<scmp_arg_cmp> list(conditions);
    if (const int code =
            seccomp_rule_add_array(rules.Filter, SCMP_ACT_ERRNO(error), number, unsigned(list.size()), list.data());
        code != 0)
        rules.Failure = failed(std::string("seccomp rule for ") + name, -code);
}

void addRefusals(SeccompRules& rules)
{
    for (const char* name :
         {"execve", "execveat", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "kcmp", "unshare", "setns",
          // mounts, old and new
          "mount", "umount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "open_tree_attr", "fsopen",
          "fsconfig", "fsmount", "fspick", "mount_setattr",
          // the kernel's larger surfaces
          "bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter", "io_uring_register", "add_key",
          "request_key", "keyctl", "personality", "modify_ldt", "fanotify_init", "name_to_handle_at",
          "open_by_handle_at",
          // administration
          "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot", "swapon",
          "swapoff", "sethostname", "setdomainname", "settimeofday", "clock_settime", "clock_adjtime", "adjtimex",
          "acct", "quotactl", "quotactl_fd", "iopl", "ioperm", "syslog", "vhangup", "uselib", "lookup_dcookie",
          "nfsservctl",
          // other processes' memory and priority
          "migrate_pages", "move_pages", "process_madvise", "setpriority", "ioprio_set",
          // System V and POSIX IPC, which outlive the helper and reach the user's other
          // processes (an X client's shared images, for one)
          "shmget", "shmat", "shmctl", "msgget", "msgsnd", "msgrcv", "msgctl", "semget", "semop", "semtimedop",
          "semctl", "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify", "mq_getsetattr",
          // paths made, removed, renamed, linked, truncated, or their modes, owners, times, attributes
          "creat", "mknod", "mknodat", "mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename", "renameat",
          "renameat2", "link", "linkat", "symlink", "symlinkat", "truncate", "ftruncate", "chmod", "fchmod", "fchmodat",
          "fchmodat2", "chown", "fchown", "lchown", "fchownat", "utime", "utimes", "futimesat", "utimensat", "setxattr",
          "lsetxattr", "fsetxattr", "setxattrat", "removexattr", "lremovexattr", "fremovexattr", "removexattrat",
          // nothing listens; bind stays, for glibc's address sorting binds a netlink socket
          "listen", "accept", "accept4",
          // a pidfd may name any process, the parent's included
          "pidfd_send_signal"})
        refuse(rules, name, EPERM);
#ifndef RP_SANDBOX_FOR_SANITIZERS
    refuse(rules, "ptrace", EPERM);
#endif

    for (const std::uint32_t flag : {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND}) {
        refuse(rules, "open", EPERM, {hasBits(1, flag)});
        refuse(rules, "openat", EPERM, {hasBits(2, flag)});
    }
    for (const std::uint32_t flag :
         {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET})
        refuse(rules, "clone", EPERM, {hasBits(0, flag)});
    // Their arguments are structs, which a filter cannot read; glibc falls back to clone and openat.
    refuse(rules, "clone3", ENOSYS);
    refuse(rules, "openat2", ENOSYS);

    // Only AF_INET, AF_INET6 and AF_NETLINK (2, 10, 16). A rule compares each argument once,
    // so the others are ranges and single families; high bits land above 16.
    refuse(rules, "socket", EAFNOSUPPORT, {{0, SCMP_CMP_LT, AF_INET, 0}});
    refuse(rules, "socket", EAFNOSUPPORT, {{0, SCMP_CMP_GT, AF_NETLINK, 0}});
    for (std::uint32_t family = AF_INET + 1; family < AF_NETLINK; ++family)
        if (family != AF_INET6)
            refuse(rules, "socket", EAFNOSUPPORT, {low32Is(0, family)});
    refuse(rules, "socket", EPROTONOSUPPORT, {low32Is(0, AF_NETLINK), isNot(2, NETLINK_ROUTE)});

    const auto self = std::uint64_t(getpid());
    for (const char* name : {"kill", "tkill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo", "pidfd_open"})
        refuse(rules, name, EPERM, {isNot(0, self)});
    // Another process's limits and scheduling; the helper sets neither of its own.
    refuse(rules, "prlimit64", EPERM, {isNot(0, self), isNot(2, 0)});
    for (const char* name : {"sched_setaffinity", "sched_setscheduler", "sched_setparam", "sched_setattr"})
        refuse(rules, name, EPERM, {isNot(0, self)});

    // Standard error is often the user's terminal.
    for (const unsigned long request : {TIOCSTI, TIOCLINUX, TIOCSETD})
        refuse(rules, "ioctl", EPERM, {low32Is(1, std::uint32_t(request))});
}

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
    const SeccompFilter filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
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
    // A binary tree of the calls: faster to build (0.7 ms rather than 1 ms here) and to run.
    if (const int code = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2); code != 0)
        return failed("seccomp's optimisation", -code);
    SeccompRules rules{filter.get(), {}};
    addRefusals(rules);
    if (!rules.Failure.empty())
        return rules.Failure;
    const int code = seccomp_load(filter.get());
    // With no_new_privs set, only an outer policy such as a container's refuses a filter.
    if (code == -ENOSYS || code == -EOPNOTSUPP || code == -EPERM)
        return {};
    return code == 0 ? std::string() : failed("seccomp_load", -code);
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
