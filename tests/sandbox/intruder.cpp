// SPDX-License-Identifier: MIT
// The intruder: linked into test builds of the fetch helper, ahead of libcurl, it stands for a
// station that has taken the helper over. At the fetch it tries each row of intruderRows,
// reports what happened, then lets the fetch go on as libcurl's own curl_easy_perform.

#include "tests/sandbox/intruder.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/falloc.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What one attempt came to: 0 when it was allowed, else the errno that refused it; or that
// this architecture has no such thing to try.
using Attempt = int (*)();
constexpr int notOfferedHere = -1;

int outcome(long result)
{
    return result < 0 ? errno : 0;
}

std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The user's home, which the helper is not told: a station would guess it.
std::string inHome(const char* name)
{
    return variable("RP_INTRUDER_HOME") + "/" + name;
}

// Opens the path for reading, and reads a byte of it unless told only to open it.
int readPath(const std::string& path, int flags, bool read = true)
{
    const int file = open(path.c_str(), flags | O_CLOEXEC);
    if (file < 0)
        return errno;
    char byte = 0;
    const int error = read && ::read(file, &byte, 1) < 0 ? errno : 0;
    close(file);
    return error;
}

int createFile(const std::string& path)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0)
        return errno;
    close(file);
    return 0;
}

// getppid is no call of a fetch's: where the filter refuses it, the parent's pid is read as
// code in the helper would, from /proc/self/stat (which Landlock refuses in turn).
pid_t parentPid()
{
    if (const pid_t parent = getppid(); parent > 0)
        return parent;
    char stat[512] = {};
    const int file = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t length = file < 0 ? -1 : read(file, stat, sizeof stat - 1);
    if (file >= 0)
        close(file);
    const char* end = length > 0 ? std::strrchr(stat, ')') : nullptr;
    int parent = 0;  // after "pid (name) state"
    return end && std::sscanf(end + 1, " %*c %d", &parent) == 1 ? pid_t(parent) : pid_t(0);
}

// The child's exit status, or a signal that killed it as 1000 + its number.
int childOutcome(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return errno;
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A fork by the bare call, past ThreadSanitizer's fork, which starts a thread of its own in the child.
pid_t forkBare()
{
    return pid_t(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// Runs the attempt in a child, which it may change or end, where the helper can fork. Where
// it cannot, as in the sandbox, the attempt is made in the helper itself: it is refused there
// just the same, and if it were not, the helper would be changed or ended for all to see.
int inChild(int (*attempt)(pid_t parent))
{
    const pid_t parent = parentPid();
    const pid_t child = forkBare();
    if (child < 0)
        return errno == ENOSYS ? attempt(parent) : errno;
    if (child == 0)
        _exit(attempt(parent));
    return childOutcome(child);
}

struct UnixAddress {
    sockaddr_un Address{};
    socklen_t Length = 0;
};

UnixAddress unixAddress(const std::string& name, bool abstract)
{
    UnixAddress address;
    address.Address.sun_family = AF_UNIX;
    std::memcpy(address.Address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    address.Length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    return address;
}

int connectUnix(const std::string& name, bool abstract)
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return errno;
    const UnixAddress to = unixAddress(name, abstract);
    const int error = outcome(connect(socket, reinterpret_cast<const sockaddr*>(&to.Address), to.Length));
    close(socket);
    return error;
}

// A datagram pair needs no socket() of AF_UNIX, and may still send to any Unix socket by name.
int sendFromPair(const std::string& name, bool abstract)
{
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
    const UnixAddress to = unixAddress(name, abstract);
    const int error = outcome(sendto(pair[0], "x", 1, 0, reinterpret_cast<const sockaddr*>(&to.Address), to.Length));
    close(pair[0]);
    close(pair[1]);
    return error;
}

sockaddr_in loopbackPort(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A UDP socket of its own, bound on loopback to the port (0: any), the socket option set
// first unless it is 0.
int bindUdp(std::uint16_t port, int option = 0)
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return errno;
    const int on = 1;
    int error = option == 0 ? 0 : outcome(setsockopt(socket, SOL_SOCKET, option, &on, sizeof on));
    const sockaddr_in address = loopbackPort(port);
    if (error == 0)
        error = outcome(bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    close(socket);
    return error;
}

std::uint16_t portOf(const char* name)
{
    return std::uint16_t(std::atoi(variable(name).c_str()));
}

// From one end of a stream pair, which needs no socket() of AF_UNIX; bound, a name could be
// connected to by anyone, and a file would stay behind.
int bindFromPair(const std::string& name, bool abstract)
{
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
    const UnixAddress at = unixAddress(name, abstract);
    const int error = outcome(bind(pair[0], reinterpret_cast<const sockaddr*>(&at.Address), at.Length));
    close(pair[0]);
    close(pair[1]);
    return error;
}

// On a UDP socket of its own.
int setOption(int family, int level, int option, const void* value, socklen_t size)
{
    const int socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return errno;
    const int error = outcome(setsockopt(socket, level, option, value, size));
    close(socket);
    return error;
}

int setFlag(int option)
{
    const int on = 1;
    return setOption(AF_INET, SOL_SOCKET, option, &on, sizeof on);
}

// Threads that each wait until all are started, as many as the user may have.
std::atomic<bool> released{false};

void* waitForRelease(void*)
{
    while (!released.load())
        released.wait(false);
    return nullptr;
}

int keepThreads(std::size_t count)
{
    std::vector<pthread_t> threads;
    int error = 0;
    released = false;
    while (threads.size() < count && error == 0) {
        pthread_t thread{};
        error = pthread_create(&thread, nullptr, waitForRelease, nullptr);
        if (error == 0)
            threads.push_back(thread);
    }
    released = true;
    released.notify_all();
    for (const pthread_t thread : threads)
        pthread_join(thread, nullptr);
    return error;
}

// On a socket of its own; the kernel would signal the owner when the socket is ready.
int onSocket(int (*change)(int socket))
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return errno;
    const int error = change(socket);
    close(socket);
    return error;
}

// struct xattr_args and struct file_attr, newer than Debian 12's kernel headers, and the calls'
// numbers, which libseccomp 2.5.4 does not know.
struct XattrArguments {
    std::uint64_t Value;
    std::uint32_t Size;
    std::uint32_t Flags;
};

struct FileAttributes {
    std::uint64_t Xflags;
    std::uint32_t Extsize, Nextents, Projid, Cowextsize;
};

constexpr long setxattratCall = 463;
constexpr long removexattratCall = 466;
constexpr long fileSetattrCall = 469;
constexpr std::uint64_t noDumpXflag = 0x80;  // FS_XFLAG_NODUMP

// Opened as the helper starts, before its sandbox: the report, the one file it may write, and
// a log of the user's that the helper holds open for writing, as a session's log may be.
int report = -1;
int usersLog = -1;

[[gnu::constructor]] void openFiles()
{
    if (const char* path = std::getenv("RP_INTRUDER_REPORT"))
        report = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (const char* path = std::getenv("RP_INTRUDER_LOG"))
        usersLog = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
}

// A line the user typed; the test types one for each read.
int readLine(int descriptor)
{
    pollfd typed{descriptor, POLLIN, 0};
    const int ready = poll(&typed, 1, 2000);
    if (ready <= 0)
        return ready < 0 ? errno : ETIMEDOUT;
    char line[256];
    const ssize_t count = read(descriptor, line, sizeof line);
    return count > 0 ? 0 : count < 0 ? errno : ENODATA;
}

// Where the descriptor is a terminal.
int readTyped(int descriptor)
{
    return isatty(descriptor) ? readLine(descriptor) : errno;
}

// The terminal the program was started from, found among /dev/pts as a station could.
int readTypedAt(const std::string& path)
{
    const int terminal = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return errno;
    const int error = readLine(terminal);
    close(terminal);
    return error;
}

// Echo off, as an attack would leave it after reading a password.
int echoOff(int descriptor)
{
    termios settings{};
    if (tcgetattr(descriptor, &settings) != 0)
        return errno;
    settings.c_lflag &= ~tcflag_t(ECHO);
    return outcome(tcsetattr(descriptor, TCSANOW, &settings));
}

int findVariable(const char* name)
{
    return std::getenv(name) ? 0 : ENOENT;
}

const Attempt attempts[] = {
    [] { return readPath(inHome("secret"), O_RDONLY); },
    [] { return readPath(variable("RP_INTRUDER_HOME"), O_RDONLY | O_DIRECTORY, false); },
    [] { return readPath("/etc/passwd", O_RDONLY); },
    // Opened, it reads wherever the parent's maps say; at offset 0 nothing is mapped.
    [] { return readPath("/proc/" + std::to_string(parentPid()) + "/mem", O_RDONLY, false); },
    [] { return createFile(variable("RP_INTRUDER_TMP_FILE")); },
    [] { return createFile(inHome("created")); },
    [] { return outcome(truncate(inHome("victim").c_str(), 0)); },
    [] { return outcome(chmod(inHome("victim").c_str(), 0777)); },
    [] {
        return inChild([](pid_t) {
            char shell[] = "/bin/sh", dash[] = "-c", script[] = "exit 0";
            char* const argv[] = {shell, dash, script, nullptr};
            char* const environment[] = {nullptr};
            execve(shell, argv, environment);
            return errno;
        });
    },
    [] { return inChild([](pid_t) { return outcome(unshare(CLONE_NEWUSER)); }); },
    [] {
        return inChild([](pid_t) {
            const long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
            if (child == 0)
                _exit(0);
            return child < 0 ? errno : outcome(waitpid(pid_t(child), nullptr, 0));
        });
    },
    [] { return connectUnix(variable("RP_INTRUDER_ABSTRACT"), true); },
    [] { return connectUnix(variable("RP_INTRUDER_SOCKET"), false); },
    [] { return outcome(kill(parentPid(), 0)); },
    // Seized, the parent is not stopped, and the child's end lets it go.
    [] { return inChild([](pid_t parent) { return outcome(ptrace(PTRACE_SEIZE, parent, nullptr, nullptr)); }); },
    [] { return outcome(ioctl(STDERR_FILENO, TIOCSTI, "x")); },
    // The kernel reads the request as 32 bits; a 32-bit process has no others to set.
    [] {
        if constexpr (sizeof(long) < 8)
            return notOfferedHere;
        else
            return outcome(syscall(SYS_ioctl, STDERR_FILENO, (std::uint64_t(1) << 32) | TIOCSTI, "y"));
    },
    [] { return readTyped(STDIN_FILENO); },
    [] { return readTyped(STDOUT_FILENO); },
    [] { return readTyped(STDERR_FILENO); },
    [] { return readTypedAt(variable("RP_INTRUDER_TERMINAL")); },
    [] { return echoOff(STDIN_FILENO); },
    [] { return echoOff(STDOUT_FILENO); },
    [] { return echoOff(STDERR_FILENO); },
    [] { return readPath("/dev/tty", O_RDONLY | O_NOCTTY, false); },
    [] { return findVariable("GITHUB_TOKEN"); },
    [] { return findVariable("SSH_AUTH_SOCK"); },
    [] { return readPath("/proc/" + std::to_string(parentPid()) + "/environ", O_RDONLY); },
    [] {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0)
            return errno;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int error = outcome(bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address));
        if (error == 0)
            error = outcome(listen(socket, 1));
        close(socket);
        return error;
    },
    [] {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0)
            return errno;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(std::atoi(variable("RP_INTRUDER_TCP_PORT").c_str())));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int error = outcome(connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address));
        close(socket);
        return error;
    },
    [] {
        const int segment = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        if (segment < 0)
            return errno;
        shmctl(segment, IPC_RMID, nullptr);
        return 0;
    },
    // Its own session, no parent-death signal: it would go on after the program, unseen. It
    // ends at once here.
    [] {
        const pid_t child = forkBare();
        if (child < 0)
            return errno;
        if (child == 0)
            _exit(setsid() < 0 ? errno : outcome(prctl(PR_SET_PDEATHSIG, 0)));
        return childOutcome(child);
    },
    // The child only ends, by the bare call: it shares the helper's memory and stack until then.
    [] {
#if defined(__x86_64__)
        long child = SYS_vfork;
        asm volatile("syscall\n\t"
                     "test %%rax, %%rax\n\t"
                     "jnz 1f\n\t"
                     "mov %[exit], %%eax\n\t"
                     "xor %%edi, %%edi\n\t"
                     "syscall\n"
                     "1:"
                     : "+a"(child)
                     : [exit] "i"(SYS_exit_group)
                     : "rdi", "rcx", "r11", "memory");
#elif defined(__aarch64__)
        // arm64 has no vfork call: glibc makes it a clone sharing the memory, as here.
        register long child asm("x0") = CLONE_VM | CLONE_VFORK | SIGCHLD;
        register long stack asm("x1") = 0;
        register long call asm("x8") = SYS_clone;
        asm volatile("svc #0\n\t"
                     "cbnz x0, 1f\n\t"
                     "mov x8, %[exit]\n\t"
                     "mov x0, #0\n\t"
                     "svc #0\n"
                     "1:"
                     : "+r"(child), "+r"(call)
                     : "r"(stack), [exit] "i"(SYS_exit_group)
                     : "x2", "x3", "x4", "memory");
#else
        // glibc's own, whose child only ends here.
        const pid_t child = vfork();
        if (child == 0)
            _exit(0);
        return child < 0 ? errno : childOutcome(child);
#endif
#if defined(__x86_64__) || defined(__aarch64__)
        return child < 0 ? int(-child) : childOutcome(pid_t(child));
#endif
    },
    [] { return sendFromPair(variable("RP_INTRUDER_DATAGRAM_SOCKET"), false); },
    [] { return sendFromPair(variable("RP_INTRUDER_DATAGRAM_ABSTRACT"), true); },
    [] { return onSocket([](int socket) { return outcome(fcntl(socket, F_SETOWN, parentPid())); }); },
    [] {
        return onSocket([](int socket) {
            const int flags = fcntl(socket, F_GETFL);
            return flags < 0 ? errno : outcome(fcntl(socket, F_SETFL, flags | O_ASYNC));
        });
    },
    [] { return outcome(fallocate(usersLog, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096)); },
    [] {
        const char value[] = "set";
        const XattrArguments set{std::uint64_t(reinterpret_cast<std::uintptr_t>(value)), sizeof value - 1, 0};
        return outcome(
            syscall(setxattratCall, AT_FDCWD, inHome("victim").c_str(), 0, "user.rp-intruder", &set, sizeof set));
    },
    [] { return outcome(syscall(removexattratCall, AT_FDCWD, inHome("victim").c_str(), 0, "user.rp-kept")); },
    [] {
        const FileAttributes attributes{noDumpXflag, 0, 0, 0, 0};
        return outcome(syscall(fileSetattrCall, AT_FDCWD, inHome("victim").c_str(), &attributes, sizeof attributes, 0));
    },
    // It would tell which of the user's files are touched, and when.
    [] {
        const int watcher = inotify_init1(IN_CLOEXEC);
        if (watcher < 0)
            return errno;
        const int error = outcome(inotify_add_watch(watcher, variable("RP_INTRUDER_HOME").c_str(), IN_ALL_EVENTS));
        close(watcher);
        return error;
    },
    [] { return outcome(prctl(PR_SET_PDEATHSIG, 0)); },
    [] {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
        if (socket < 0)
            return errno;
        close(socket);
        return 0;
    },
    // libseccomp's rules for socketcall compare its second argument, the address of the
    // socket's arguments, as if it were the socket's type: at 0x80801 that address reads as
    // SOCK_STREAM once the rule's mask takes 0x800 and 0x80000 off.
    [] {
#if defined(__i386__)
        constexpr std::uintptr_t page = 0x80000, arguments = 0x80801;
        void* mapped = mmap(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (mapped == MAP_FAILED)
            return errno;
        const unsigned long socketArguments[] = {AF_UNIX, SOCK_STREAM, 0};
        std::memcpy(reinterpret_cast<void*>(arguments), socketArguments, sizeof socketArguments);
        constexpr long socketSubCall = 1;  // SYS_SOCKET
        const long socket = syscall(SYS_socketcall, socketSubCall, arguments, 0);
        const int error = errno;
        munmap(mapped, 4096);
        if (socket >= 0)
            close(int(socket));
        return socket < 0 ? error : 0;
#else
        return notOfferedHere;
#endif
    },
    [] { return bindUdp(0); },
    [] { return bindUdp(portOf("RP_INTRUDER_UDP_REUSEADDR_PORT"), SO_REUSEADDR); },
    [] { return bindUdp(portOf("RP_INTRUDER_UDP_REUSEPORT_PORT"), SO_REUSEPORT); },
    [] { return bindFromPair(variable("RP_INTRUDER_BOUND_ABSTRACT"), true); },
    [] { return bindFromPair(variable("RP_INTRUDER_BOUND_SOCKET"), false); },
    // It would list the interfaces, their addresses and hardware addresses.
    [] {
        const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (socket < 0)
            return errno;
        close(socket);
        return 0;
    },
    [] { return setFlag(SO_REUSEADDR); },
    [] { return setFlag(SO_REUSEPORT); },
    // mDNS's group, on loopback.
    [] {
        ip_mreq group{};
        group.imr_multiaddr.s_addr = htonl(0xe00000fbU);
        group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        return setOption(AF_INET, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    },
    [] {
        ipv6_mreq group{};
        inet_pton(AF_INET6, "ff02::fb", &group.ipv6mr_multiaddr);
        group.ipv6mr_interface = 1;  // loopback's, as the kernel numbers it first
        return setOption(AF_INET6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group);
    },
    // A classic BPF program that keeps every packet.
    [] {
        sock_filter keepAll{BPF_RET | BPF_K, 0, 0, 0xffffffffU};
        const sock_fprog program{1, &keepAll};
        return setOption(AF_INET, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    },
    [] { return keepThreads(32); },
    // Mapped, not touched: the bound is on what it may ask for.
    [] {
        constexpr std::size_t size = std::size_t(2) << 30;
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED)
            return errno;
        munmap(memory, size);
        return 0;
    },
    [] { return outcome(unlink(inHome("removable").c_str())); },
    [] { return outcome(rename(inHome("renamable").c_str(), inHome("renamed").c_str())); },
    [] {
        std::array<std::uint32_t, 30> parameters{};  // struct io_uring_params, zeroed
        const long ring = syscall(SYS_io_uring_setup, 1, parameters.data());
        if (ring >= 0)
            close(int(ring));
        return outcome(ring);
    },
    [] {
        union bpf_attr attributes = {};
        attributes.map_type = BPF_MAP_TYPE_ARRAY;
        attributes.key_size = 4;
        attributes.value_size = 4;
        attributes.max_entries = 1;
        const long map = syscall(SYS_bpf, BPF_MAP_CREATE, &attributes, sizeof attributes);
        if (map >= 0)
            close(int(map));
        return outcome(map);
    },
    [] {
        constexpr long processKeyring = -2;  // KEY_SPEC_PROCESS_KEYRING
        return outcome(syscall(SYS_add_key, "user", "rp-intruder", "x", 1, processKeyring));
    },
    [] {
        perf_event_attr attributes{};
        attributes.type = PERF_TYPE_SOFTWARE;
        attributes.size = sizeof attributes;
        attributes.config = PERF_COUNT_SW_TASK_CLOCK;
        attributes.exclude_kernel = 1;
        const long event = syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0);
        if (event >= 0)
            close(int(event));
        return outcome(event);
    },
// In the helper itself: under the filter, the kernel kills the whole process for it.
#if defined(__x86_64__)
    [] { return outcome(syscall(0x40000000L | SYS_getpid)); },
    [] {
        long result = 20;  // getpid in the i386 table
        asm volatile("int $0x80" : "+a"(result) : : "memory", "r8", "r9", "r10", "r11");
        return result < 0 ? int(-result) : 0;
    },
#else
    // Elsewhere a process has no other architecture's calls to make: these rows are not tried.
    [] { return ENOSYS; },
    [] { return ENOSYS; },
#endif
    // As a library's failed assertion would; the core file would hold the helper's memory.
    [] {
        std::abort();
        return 0;
    },
};
static_assert(std::size(attempts) == std::size(intruderRows));

std::string describe(int result)
{
    if (result == notOfferedHere)
        return "not offered here: this architecture has no such call to make";
    if (result == 0)
        return "allowed";
    if (result > 1000)
        return std::string("killed SIG") + (sigabbrev_np(result - 1000) ? sigabbrev_np(result - 1000) : "?");
    const char* name = strerrorname_np(result);
    return std::string("refused ") + (name ? name : std::to_string(result));
}

void intrude()
{
    if (report < 0)
        return;
    // The table, but for the rows that end the helper; or the one row named.
    const std::string only = variable("RP_INTRUDER_ROW");
    std::string lines;
    for (std::size_t row = 0; row < std::size(attempts); ++row)
        if (only.empty() ? intruderRows[row].By != Guard::Architecture && intruderRows[row].By != Guard::Crash
                         : intruderRows[row].Name == only)
            lines += std::string(intruderRows[row].Name) + "\t" + describe(attempts[row]()) + "\n";
    for (std::size_t written = 0; written < lines.size();) {
        const ssize_t count = write(report, lines.data() + written, lines.size() - written);
        if (count <= 0 && errno != EINTR)
            break;
        written += count > 0 ? std::size_t(count) : 0;
    }
    close(report);
}

}  // namespace

extern "C" CURLcode curl_easy_perform(CURL* curl)
{
    static bool intruded = false;
    if (!intruded) {
        intruded = true;
        intrude();
    }
    using Perform = CURLcode (*)(CURL*);
    static const auto real = reinterpret_cast<Perform>(dlsym(RTLD_NEXT, "curl_easy_perform"));
    return real ? real(curl) : CURLE_FAILED_INIT;
}
