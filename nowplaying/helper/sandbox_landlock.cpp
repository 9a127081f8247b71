// SPDX-License-Identifier: MIT
// In the helper: the sandbox's Landlock layer, for files, TCP ports, signals and abstract sockets.

#include "sandbox_landlock.h"
#include "sandbox_failure.h"
#include "sandbox_switches.h"
#include "trust_paths.h"

#include <linux/landlock.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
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

struct ClosedDirectory {
    void operator()(DIR* directory) const { closedir(directory); }
};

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
// a proxy and a failing name lookup. A name lookup loads NSS modules lazily.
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
    // The trust as the fetch reads it, OpenSSL's defaults (such as Fedora's /etc/pki/tls) or
    // the user's SSL_CERT_FILE and SSL_CERT_DIR.
    const TrustPaths trust = trustPaths();
    if (!trust.Bundle.empty())
        paths.push_back(trust.Bundle);
    std::vector<std::string> directories;
    appendList(directories, trust.Directories.c_str());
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
        return sandboxFailure("opening " + path, errno);
    struct stat status = {};
    if (fstat(target.Fd, &status) != 0)
        return sandboxFailure("looking at " + path, errno);
    // A rule on a file may only carry rights that apply to files.
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | (S_ISDIR(status.st_mode) ? LANDLOCK_ACCESS_FS_READ_DIR : 0);
    rule.parent_fd = target.Fd;
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        return sandboxFailure("landlock_add_rule for " + path, errno);
    return {};
}

}  // namespace

std::string enterLandlock(const std::vector<std::uint16_t>& connectPorts)
{
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0 && (errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM))
        return {};  // not built, not enabled, or refused by a container's own policy
    if (abi < 0)
        return sandboxFailure("asking Landlock's version", errno);
    abi = landlockAbiToUse(abi);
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
        return sandboxFailure("landlock_create_ruleset", errno);
    for (const std::string& path : readablePaths())
        if (std::string failure = allowReading(ruleset.Fd, path); !failure.empty())
            return failure;
    for (const std::uint16_t port : connectPorts) {
        const NetPortRule rule{LANDLOCK_ACCESS_NET_CONNECT_TCP, port};
        if (abi >= 4 && syscall(SYS_landlock_add_rule, ruleset.Fd, LANDLOCK_RULE_NET_PORT, &rule, 0) != 0)
            return sandboxFailure("landlock_add_rule for TCP port " + std::to_string(port), errno);
    }
    if (syscall(SYS_landlock_restrict_self, ruleset.Fd, 0) != 0)
        return sandboxFailure("landlock_restrict_self", errno);
    return {};
}
