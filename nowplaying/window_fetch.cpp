// SPDX-License-Identifier: MIT
// In the window's process: starts the fetch helper and reads its answer.

#include "nowplaying/window_fetch.h"

#include "nowplaying/answer.h"
#include "nowplaying/fatal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The helper talks to the station, never to the desktop.
constexpr std::string_view desktopVariables[] = {
    "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "DBUS_SESSION_BUS_ADDRESS="};

// Through syscall: glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int openPidfd(pid_t pid)
{
    return int(syscall(SYS_pidfd_open, pid, 0));
}

int signalPidfd(int pidfd, int signal)
{
    return int(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string describe(const PendingFetch& fetch)
{
    return "fetch helper \"" + fetch.Helper.string() + "\"";
}

std::vector<char*> helperEnvironment()
{
    std::vector<char*> variables;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view text(*variable);
        bool desktop = false;
        for (std::string_view name : desktopVariables)
            desktop = desktop || text.starts_with(name);
        if (!desktop)
            variables.push_back(*variable);
    }
    variables.push_back(nullptr);
    return variables;
}

// Where the child keeps the write end of Started while it closes everything else.
constexpr int startedInChild = 3;

// In the forked child, before exec: only async-signal-safe calls, and nothing that allocates.
// A failed exec sends its errno through `started`, which exec closes when it succeeds, and
// the window's process words the message; any other failure here is exit status 127.
[[noreturn]] void becomeHelper(const char* helper, pid_t parent, int answer, int started, char** environment)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);  // the window's process is gone already
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        _exit(127);
    if (answer == STDOUT_FILENO ? fcntl(answer, F_SETFD, 0) != 0 : dup2(answer, STDOUT_FILENO) < 0)
        _exit(127);
    // Nothing to read; /dev/null rather than a closed descriptor, so none of the helper's
    // own sockets can become its standard input.
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing < 0 || (nothing != STDIN_FILENO && dup2(nothing, STDIN_FILENO) < 0))
        _exit(127);
    if (started != startedInChild && dup3(started, startedInChild, O_CLOEXEC) < 0)
        _exit(127);
    close_range(startedInChild + 1, ~0U, 0);

    char* const argv[] = {const_cast<char*>(helper), nullptr};
    execve(helper, argv, environment);
    const int error = errno;
    [[maybe_unused]] const auto written = write(startedInChild, &error, sizeof error);
    _exit(127);
}

std::string describeEnd(const siginfo_t& ended)
{
    if (ended.si_code == CLD_EXITED)
        return "exited with status " + std::to_string(ended.si_status);
    const int signal = ended.si_status;
    const char* name = sigabbrev_np(signal);
    // The helper's sandbox kills it so for a call it refuses while every signal is blocked.
    const std::string refused = signal == SIGSYS ? ": its sandbox refused a system call" : "";
    return "was killed by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "") + refused;
}

// Through the pidfd, which names the helper until it is reaped, never another process.
void killHelper(const PendingFetch& fetch)
{
    if (signalPidfd(fetch.Process, SIGKILL) != 0 && errno != ESRCH)
        fatal(describe(fetch) + " cannot be ended: " + std::strerror(errno));
}

siginfo_t reapHelper(const PendingFetch& fetch)
{
    siginfo_t ended{};
    while (waitid(idtype_t(P_PIDFD), id_t(fetch.Process), &ended, WEXITED) != 0)
        if (errno != EINTR)
            fatal(describe(fetch) + " cannot be waited for: " + std::strerror(errno));
    close(fetch.Process);
    return ended;
}

void endHelper(const PendingFetch& fetch)
{
    killHelper(fetch);
    reapHelper(fetch);
}

// The errno of a failed exec, or 0 once exec has closed the pipe. Besides the answer, this is
// all the window's process reads from the helper's side, and the helper program itself can
// never write it: the pipe is close-on-exec, the forked child's until its exec.
int execError(const PendingFetch& fetch)
{
    int error = 0;
    ssize_t count = 0;
    while ((count = read(fetch.Started, &error, sizeof error)) < 0 && errno == EINTR) { }
    close(fetch.Started);
    return count == sizeof error ? error : 0;
}

[[noreturn]] void giveUp(const PendingFetch& fetch, std::chrono::milliseconds limit)
{
    endHelper(fetch);
    fatal(describe(fetch) + " gave no answer within "
          + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(std::min<long long>(left, 60'000)) : 0;
}

// Waits until the descriptor is readable; false once the deadline has passed.
bool awaitReadable(int descriptor, Clock::time_point deadline)
{
    for (;;) {
        pollfd watched{descriptor, POLLIN, 0};
        const int ready = poll(&watched, 1, remainingMs(deadline));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            fatal(std::string("waiting for the fetch helper: ") + std::strerror(errno));
        if (ready == 0 && Clock::now() >= deadline)
            return false;
    }
}

}  // namespace

std::filesystem::path fetchHelperPath()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        fatal("cannot find the fetch helper: /proc/self/exe: " + error.message());
    return (program.parent_path() / RP_HELPER_FROM_PROGRAM).lexically_normal();
}

PendingFetch startFetch(const std::filesystem::path& helper)
{
    PendingFetch fetch{helper};
    std::array<int, 2> answer{};
    std::array<int, 2> started{};
    if (pipe2(answer.data(), O_CLOEXEC) != 0 || pipe2(started.data(), O_CLOEXEC) != 0)
        fatal(describe(fetch) + ": " + std::strerror(errno));
    std::vector<char*> environment = helperEnvironment();
    const pid_t parent = getpid();
    // Inherited as ignored, SIGCHLD would have the kernel reap the helper on its own.
    if (signal(SIGCHLD, SIG_DFL) == SIG_ERR)
        fatal(describe(fetch) + " cannot be started: " + std::strerror(errno));

    const pid_t pid = fork();
    if (pid < 0)
        fatal(describe(fetch) + " cannot be started: " + std::strerror(errno));
    if (pid == 0)
        becomeHelper(fetch.Helper.c_str(), parent, answer[1], started[1], environment.data());
    // Not yet waited for, the child cannot be reaped, so its pid names it here.
    fetch.Process = openPidfd(pid);
    if (fetch.Process < 0) {
        const int error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fatal(describe(fetch) + " cannot be started: " + std::strerror(error));
    }
    close(answer[1]);
    close(started[1]);
    fetch.Answer = answer[0];
    fetch.Started = started[0];
    return fetch;
}

Record readAPI(PendingFetch& fetch, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::string answer;
    std::array<char, 65536> buffer{};
    for (;;) {
        if (!awaitReadable(fetch.Answer, deadline))
            giveUp(fetch, limit);
        const ssize_t count = read(fetch.Answer, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            fatal(describe(fetch) + ": reading its answer: " + std::strerror(errno));
        if (count == 0)
            break;
        if (answer.size() + std::size_t(count) > answerCap) {
            endHelper(fetch);
            fatal(describe(fetch) + " answered more than " + std::to_string(answerCap) + " bytes");
        }
        answer.append(buffer.data(), std::size_t(count));
    }
    close(fetch.Answer);

    // The helper closes its answer by exiting; one that lingers after it is ended here.
    if (!awaitReadable(fetch.Process, std::min(deadline, Clock::now() + std::chrono::seconds(2))))
        killHelper(fetch);
    const siginfo_t ended = reapHelper(fetch);
    if (const int error = execError(fetch))
        fatal(describe(fetch) + " cannot be run: " + std::strerror(error));

    const DecodedAnswer decoded = decodeAnswer(answer);
    if (decoded.Malformed.empty() && !decoded.Result.Error.empty())
        fatal(decoded.Result.Error);
    if (decoded.Malformed.empty())
        return decoded.Result.Value;
    if (ended.si_code != CLD_EXITED)
        fatal(describe(fetch) + " " + describeEnd(ended));
    if (answer.empty())
        fatal(describe(fetch) + " " + describeEnd(ended) + " without an answer");
    fatal(describe(fetch) + " gave a malformed answer: " + decoded.Malformed);
}
