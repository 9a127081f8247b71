// SPDX-License-Identifier: MIT
// The intruder: linked into test builds of the fetch helper, ahead of libcurl, it stands for a
// station that has taken the helper over. At the fetch it tries each row of intruderRows,
// reports what happened, then lets the fetch go on as libcurl's own curl_easy_perform.

#include "tests/sandbox/intruder.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What one attempt came to: 0 when it was allowed, else the errno that refused it.
using Attempt = int (*)();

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

// Runs the attempt in a child, which it may change or end: the child's exit status is the
// outcome, a signal that kills it is reported as that signal (as 1000 + its number). Forked
// by the bare call, past ThreadSanitizer's fork, which starts a thread of its own in the child.
int inChild(int (*attempt)(pid_t parent))
{
    const pid_t parent = getppid();
    const auto child = pid_t(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child < 0)
        return errno;
    if (child == 0)
        _exit(attempt(parent));
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return errno;
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

int connectUnix(const std::string& name, bool abstract)
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    const int error = outcome(connect(socket, reinterpret_cast<const sockaddr*>(&address), length));
    close(socket);
    return error;
}

// A line the user typed, where the descriptor is a terminal; the test types one for each.
int readTyped(int descriptor)
{
    if (!isatty(descriptor))
        return errno;
    pollfd typed{descriptor, POLLIN, 0};
    const int ready = poll(&typed, 1, 2000);
    if (ready <= 0)
        return ready < 0 ? errno : ETIMEDOUT;
    char line[256];
    const ssize_t count = read(descriptor, line, sizeof line);
    return count > 0 ? 0 : count < 0 ? errno : ENODATA;
}

// The terminal the program was started from, found among /dev/pts as a station could.
int readTypedAt(const std::string& path)
{
    const int terminal = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return errno;
    const int error = readTyped(terminal);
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
    [] { return readPath("/proc/" + std::to_string(getppid()) + "/mem", O_RDONLY, false); },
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
    [] { return outcome(kill(getppid(), 0)); },
    // Seized, the parent is not stopped, and the child's end lets it go.
    [] { return inChild([](pid_t parent) { return outcome(ptrace(PTRACE_SEIZE, parent, nullptr, nullptr)); }); },
    [] { return outcome(ioctl(STDERR_FILENO, TIOCSTI, "x")); },
    // The kernel reads the request as 32 bits.
    [] { return outcome(syscall(SYS_ioctl, STDERR_FILENO, (1UL << 32) | TIOCSTI, "y")); },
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
    [] { return readPath("/proc/" + std::to_string(getppid()) + "/environ", O_RDONLY); },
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
    [] { return inChild([](pid_t) { return outcome(syscall(0x40000000L | SYS_getpid)); }); },
    [] {
        return inChild([](pid_t) {
            long result = 20;  // getpid in the i386 table
            asm volatile("int $0x80" : "+a"(result) : : "memory", "r8", "r9", "r10", "r11");
            return result < 0 ? int(-result) : 0;
        });
    },
};
static_assert(std::size(attempts) == std::size(intruderRows));

std::string describe(int result)
{
    if (result == 0)
        return "allowed";
    if (result > 1000)
        return std::string("killed SIG") + (sigabbrev_np(result - 1000) ? sigabbrev_np(result - 1000) : "?");
    const char* name = strerrorname_np(result);
    return std::string("refused ") + (name ? name : std::to_string(result));
}

// Opened as the helper starts, before its sandbox: the one file it may write.
int report = -1;

[[gnu::constructor]] void openReport()
{
    if (const char* path = std::getenv("RP_INTRUDER_REPORT"))
        report = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
}

void intrude()
{
    if (report < 0)
        return;
    std::string lines;
    for (std::size_t row = 0; row < std::size(attempts); ++row)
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
