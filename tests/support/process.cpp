// SPDX-License-Identifier: MIT
// Child processes for tests, started with posix_spawn, read through pipes, stopped and reaped.

#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

// Starts child processes through posix_spawnp, collects their output from pipes with poll so that
// waits on output are bounded by a deadline, and folds their end into one integer. startProcess
// hands out a BackgroundProcess, whose stdout passes from stdoutPipe through the unread buffer to
// readLine, while runProcess does start, drain and reap in one call. The pid, pipe and status
// together tell what is still owed: a pid above zero without a status must still be reaped, a pipe
// of zero or more must still be closed. Besides that there are loopback socket helpers and a probe
// for user namespaces.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
std::runtime_error systemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// An exit with code 3 gives 3, and a death by SIGKILL (9) gives 128 + 9 = 137.
int statusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". The cast truncates, so
// with less than a millisecond left the poll only looks and returns.
int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Removals come before additions, so a name in both lists ends up set; isolated() relies on this
// for HOME and LANG. The map keeps one entry per name, so when setEnv repeats a name the last
// value wins.
std::vector<std::string> environmentFor(const Command& command)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& name : command.unsetEnv)
        variables.erase(name);
    for (const auto& [name, value] : command.setEnv)
        variables[name] = value;

    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

// An end of -1 is closed or was never opened.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
};

Pipe makePipe()
{
    int ends[2];
    // Close-on-exec, so that no other child holds these ends and hides the end of the output.
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw systemError("pipe2");
    return {ends[0], ends[1]};
}

// Resetting to -1 makes a second call harmless, and poll skips a negative descriptor, which
// runProcess uses once one stream has ended.
void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Starts the command with stdin from /dev/null and stdout (and stderr, when given) on pipe ends.
pid_t spawn(const Command& command, int stdoutFd, int stderrFd)
{
    if (command.argv.empty())
        throw std::runtime_error("spawn: empty command");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate does not inherit close-on-exec, so the child keeps its stdout while the
    // original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    // A pipe for stderr takes precedence over stderrPath. The file is opened for appending, so
    // what it already holds stays.
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    else if (!command.stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, command.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);

    // posix_spawnp wants mutable, null-terminated arrays of pointers. These strings own the
    // characters pointed to, so they must neither change nor go away before the call returns.
    std::vector<std::string> arguments = command.argv;
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = environmentFor(command);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // posix_spawnp returns its error number instead of setting errno, where systemError looks
        // for it.
        errno = error;
        throw systemError("cannot start " + command.argv[0]);
    }
    return pid;
}

// Reads what is there; false once the writer has closed its end.
bool readAvailable(int fd, std::string& into)
{
    // One read of at most 64 KiB. The pipes are blocking, so callers poll first; an interrupted
    // read counts as still open, other errors as closed.
    char buffer[65536];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
        into.append(buffer, static_cast<std::size_t>(count));
        return true;
    }
    return count < 0 && (errno == EINTR || errno == EAGAIN);
}

// False means that the child still runs or that waitpid failed, and status is then untouched.
// After true the pid is released and may be reused by the system, so it must not be signalled
// again.
bool reap(pid_t pid, std::optional<int>& status, bool block)
{
    int waitStatus = 0;
    pid_t done;
    do
        done = waitpid(pid, &waitStatus, block ? 0 : WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == pid) {
        status = statusOf(waitStatus);
        return true;
    }
    return false;
}

}  // namespace

// Leaving -1 in the source's pid and pipe keeps its destructor from stopping the child or closing
// the pipe that now belong here.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1))
    , stdoutPipe(std::exchange(other.stdoutPipe, -1))
    , unread(std::move(other.unread))
    , status(std::move(other.status))
{ }

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far is stopped first, or its pid and pipe would be lost. This can
        // block for about two seconds when that child ignores SIGTERM.
        stopProcess(*this);
        pid = std::exchange(other.pid, -1);
        stdoutPipe = std::exchange(other.stdoutPipe, -1);
        unread = std::move(other.unread);
        status = std::move(other.status);
    }
    return *this;
}

BackgroundProcess::~BackgroundProcess()
{
    stopProcess(*this);
}

BackgroundProcess startProcess(const Command& command)
{
    Pipe out = makePipe();
    BackgroundProcess child;
    try {
        child.pid = spawn(command, out.writeEnd, -1);
    } catch (...) {
        closeFd(out.readEnd);
        closeFd(out.writeEnd);
        throw;
    }
    // While this process held a write end itself, reading would never reach the end of the output.
    closeFd(out.writeEnd);
    child.stdoutPipe = out.readEnd;
    return child;
}

// Buffered lines are served before the pipe is touched, even after it has closed. With "ready
// 80\nab" in unread, the call returns "ready 80" and leaves "ab"; a last piece without a line feed
// stays in unread and is not returned.
std::optional<std::string> readLine(BackgroundProcess& child, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto end = child.unread.find('\n');
        if (end != std::string::npos) {
            std::string line = child.unread.substr(0, end);
            child.unread.erase(0, end + 1);
            return line;
        }
        if (child.stdoutPipe < 0)
            return std::nullopt;
        pollfd ready{child.stdoutPipe, POLLIN, 0};
        const int polled = poll(&ready, 1, millisecondsLeft(deadline));
        if (polled == 0)
            return std::nullopt;
        // A hang-up also wakes poll, and the read then returns 0. After closing, the loop goes
        // round once more and ends at the check for a negative pipe. An interrupted poll just
        // retries with the time left.
        if (polled > 0 && !readAvailable(child.stdoutPipe, child.unread)) {
            closeFd(child.stdoutPipe);
        }
    }
}

// "ready 8080" gives 8080. The line is consumed even when it does not match, and a number that
// stoi rejects gives nothing.
std::optional<int> readReadyPort(BackgroundProcess& child, std::chrono::milliseconds timeout)
{
    const auto line = readLine(child, timeout);
    if (!line || !line->starts_with("ready "))
        return std::nullopt;
    try {
        return std::stoi(line->substr(6));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<int> waitForExit(BackgroundProcess& child, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!child.status) {
        if (child.pid < 0)
            return std::nullopt;
        // Reaping is tried before the deadline is checked, so a zero timeout still notices a child
        // that has already ended.
        if (reap(child.pid, child.status, false))
            break;
        if (Clock::now() >= deadline)
            return std::nullopt;
        // The pipe is drained during the wait because a child blocked on a full pipe would never
        // exit. The 20 ms cap brings the loop back to reap even when no output comes.
        if (child.stdoutPipe >= 0) {
            pollfd ready{child.stdoutPipe, POLLIN, 0};
            if (poll(&ready, 1, std::min(millisecondsLeft(deadline), 20)) > 0
                && !readAvailable(child.stdoutPipe, child.unread))
                closeFd(child.stdoutPipe);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // What the child wrote is all in the pipe by now; take it without waiting on others that hold it.
    while (child.stdoutPipe >= 0) {
        pollfd ready{child.stdoutPipe, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0 || !readAvailable(child.stdoutPipe, child.unread))
            closeFd(child.stdoutPipe);
    }
    return child.status;
}

void stopProcess(BackgroundProcess& child)
{
    // Both conditions guard the kill: a pid of -1 would signal every process this one may signal,
    // and a reaped pid may belong to another process.
    if (child.pid > 0 && !child.status) {
        kill(child.pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (!reap(child.pid, child.status, false) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!child.status) {
            kill(child.pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so waiting without a deadline is acceptable
            // here.
            reap(child.pid, child.status, true);
        }
    }
    // Output still in the pipe is dropped, unlike in waitForExit; what is already in unread
    // remains.
    closeFd(child.stdoutPipe);
}

FinishedProcess runProcess(const Command& command, std::chrono::milliseconds timeout)
{
    Pipe out = makePipe();
    Pipe err = makePipe();
    pid_t pid = -1;
    try {
        pid = spawn(command, out.writeEnd, err.writeEnd);
    } catch (...) {
        for (int* fd : {&out.readEnd, &out.writeEnd, &err.readEnd, &err.writeEnd})
            closeFd(*fd);
        throw;
    }
    closeFd(out.writeEnd);
    closeFd(err.writeEnd);

    FinishedProcess result;
    std::optional<int> status;
    const auto deadline = Clock::now() + timeout;
    while (!status) {
        if (reap(pid, status, false))
            break;
        if (Clock::now() >= deadline) {
            // Only the child itself is killed, not processes it started. The status is then
            // normally 137, so timedOut is what tells this apart from a kill by someone else.
            kill(pid, SIGKILL);
            reap(pid, status, true);
            result.timedOut = true;
            break;
        }
        // Both streams are polled together, so a child that fills one pipe cannot stall while the
        // other is being read.
        pollfd ready[2] = {{out.readEnd, POLLIN, 0}, {err.readEnd, POLLIN, 0}};
        if (poll(ready, 2, std::min(millisecondsLeft(deadline), 20)) > 0) {
            if (ready[0].revents != 0 && !readAvailable(out.readEnd, result.stdoutText))
                closeFd(out.readEnd);
            if (ready[1].revents != 0 && !readAvailable(err.readEnd, result.stderrText))
                closeFd(err.readEnd);
        }
    }
    // Takes what was written between the last poll and the exit. The zero timeout keeps a
    // surviving grandchild that holds a write end from delaying the result.
    for (auto [fd, into] : {std::pair{&out.readEnd, &result.stdoutText}, std::pair{&err.readEnd, &result.stderrText}}) {
        while (*fd >= 0) {
            pollfd ready{*fd, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0 || !readAvailable(*fd, *into))
                closeFd(*fd);
        }
    }
    result.status = status.value_or(-1);
    return result;
}

int freeLoopbackPort()
{
    int port = 0;
    close(listenOnLoopback(port));
    return port;
}

int listenOnLoopback(int& port, int flags)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        throw systemError("socket");
    // sin_port stays 0, which asks the kernel for a free port; getsockname then writes the chosen
    // one back into address. The caller owns the returned descriptor.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw systemError("listening on 127.0.0.1:0");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The kernel completes connections for a listening socket by itself, so true does not show that
// the server has called accept. The server sees the probe as a connection that closes at once.
bool acceptsConnections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

Inspectable inspectable()
{
    if (geteuid() == 0)
        return {};
    Inspectable in;
    // The prefix stays filled even when the probe fails, so callers have to look at Refusal first.
    // A probe that times out counts as refused too, its status being nonzero.
    in.Prefix = {"unshare", "--user", "--map-root-user"};
    Command probe;
    probe.argv = in.Prefix;
    probe.argv.push_back("true");
    if (const FinishedProcess tried = runProcess(probe, std::chrono::seconds(10)); tried.status != 0)
        in.Refusal = "reading the descriptors of a program that is not dumpable needs root or a user namespace, "
                     "and this system refuses one to a user: "
            + tried.stderrText;
    return in;
}
