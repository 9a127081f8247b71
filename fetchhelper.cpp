// SPDX-License-Identifier: MIT
// Starts the fetch helper and reads its answer, in the window's process.

#include "fetchhelper.h"

#include "fatal.h"
#include "nowplaying/answer.h"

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

// Runs the fetch helper as a process of its own and turns what it writes into a Record. startFetch
// forks it with a pipe as its standard output and returns its pid and the pipe's read end;
// awaitRecord then takes that PendingFetch, reads to the end of the pipe, reaps the process and
// decodes the answer. The caller is free to do other work between the two calls. Failures in this
// process end it through fatal, while the forked child reports by exit status 127 and, if exec
// fails, by an answer in the helper's own format.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The helper talks to the station, never to the desktop.
constexpr std::string_view desktopVariables[] = {
    "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "DBUS_SESSION_BUS_ADDRESS="};

std::string describe(const PendingFetch& fetch)
{
    return "fetch helper \"" + fetch.Helper.string() + "\"";
}

// The pointers lead into the strings of environ, which must stay unchanged until exec. Names are
// matched with their "=", so "DISPLAY=:0" is dropped but "DISPLAYS=2" is kept.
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

// In the forked child, before exec: only async-signal-safe calls, but for the answer written
// when exec fails (the process has no other threads yet, so allocating is safe too).
[[noreturn]] void becomeHelper(const PendingFetch& fetch, pid_t parent, int answer, char** environment)
{
    // The death signal does not fire for a parent that ended before it was set. Comparing the
    // parent's pid afterwards closes that gap, so the order matters.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);  // the window's process is gone already
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        _exit(127);
    // dup2 clears close-on-exec on the copy. If the pipe already is descriptor 1, dup2 would do
    // nothing and exec would close it, so the flag is cleared by hand.
    if (answer == STDOUT_FILENO ? fcntl(answer, F_SETFD, 0) != 0 : dup2(answer, STDOUT_FILENO) < 0)
        _exit(127);
    // Nothing to read; /dev/null rather than a closed descriptor, so none of the helper's
    // own sockets can become its standard input.
    const int nothing = open("/dev/null", O_RDONLY);
    // If standard input was closed, open itself returns 0 and no copy is needed.
    if (nothing < 0 || (nothing != STDIN_FILENO && dup2(nothing, STDIN_FILENO) < 0))
        _exit(127);
    close_range(3, ~0U, 0);

    char* const argv[] = {const_cast<char*>(fetch.Helper.c_str()), nullptr};
    execve(fetch.Helper.c_str(), argv, environment);

    // Reached only when exec failed. Encoded like a real answer, the reason reaches awaitRecord as
    // a decoded error.
    const std::string reply = encodeAnswer({Record{}, describe(fetch) + " cannot be run: " + std::strerror(errno)});
    [[maybe_unused]] const auto written = write(STDOUT_FILENO, reply.data(), reply.size());
    _exit(127);
}

// Takes the status of an ended process. Signal 9 gives "was killed by signal 9 (SIGKILL)"; a
// number without a known name is given alone.
std::string describeStatus(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return "was killed by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Also reaps, so the pid must not be used afterwards.
void endHelper(const PendingFetch& fetch)
{
    kill(fetch.Pid, SIGKILL);
    waitpid(fetch.Pid, nullptr, 0);
}

// The limit is cut to whole seconds in the message: 12500 ms reads as 12.
[[noreturn]] void giveUp(const PendingFetch& fetch, std::chrono::milliseconds limit)
{
    endHelper(fetch);
    fatal(describe(fetch) + " gave no answer within "
          + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
}

// Never negative, which poll would take as no limit. The cap keeps the value within int: with 90 s
// left it gives 60000, and awaitReadable loops for the rest.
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
        // A hang-up counts as ready too, so true means that read will not block, not that there is
        // data.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            fatal(std::string("waiting for the fetch helper: ") + std::strerror(errno));
        // With 0.4 ms left the wait is rounded to 0 and poll returns early, so the clock has the
        // last word.
        if (ready == 0 && Clock::now() >= deadline)
            return false;
    }
}

}  // namespace

// Goes from the running binary's own place, not from the working directory or PATH. Whether the
// helper exists shows only at exec.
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
    std::array<int, 2> pipe{};
    if (pipe2(pipe.data(), O_CLOEXEC) != 0)
        fatal(describe(fetch) + ": " + std::strerror(errno));
    // Built before the fork, so the child need not allocate before exec.
    std::vector<char*> environment = helperEnvironment();
    const pid_t parent = getpid();

    fetch.Pid = fork();
    if (fetch.Pid < 0)
        fatal(describe(fetch) + " cannot be started: " + std::strerror(errno));
    if (fetch.Pid == 0)
        becomeHelper(fetch, parent, pipe[1], environment.data());
    // As long as this process held the write end, reading would never come to an end of file.
    close(pipe[1]);
    fetch.Answer = pipe[0];
    return fetch;
}

// The limit runs from this call, not from startFetch. The PendingFetch is used up: its descriptor
// is closed and its process reaped.
Record awaitRecord(PendingFetch& fetch, std::chrono::milliseconds limit)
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
        // Checked before appending, so the text never grows past the cap; an answer of exactly
        // that size still passes.
        if (answer.size() + std::size_t(count) > answerCap) {
            endHelper(fetch);
            fatal(describe(fetch) + " answered more than " + std::to_string(answerCap) + " bytes");
        }
        answer.append(buffer.data(), std::size_t(count));
    }
    close(fetch.Answer);

    // The helper closes its answer by exiting; one that lingers after it is ended here.
    const int exited = int(syscall(SYS_pidfd_open, fetch.Pid, 0));
    // A lingering helper gets two seconds, or less if the deadline is nearer. Without a pidfd it
    // is killed at once. The answer is complete by now, so this loses nothing.
    if (exited < 0 || !awaitReadable(exited, std::min(deadline, Clock::now() + std::chrono::seconds(2))))
        kill(fetch.Pid, SIGKILL);
    if (exited >= 0)
        close(exited);
    int status = 0;
    while (waitpid(fetch.Pid, &status, 0) < 0 && errno == EINTR) { }

    const DecodedAnswer decoded = decodeAnswer(answer);
    // A well-formed answer decides alone, whatever the exit status. The status is used only to
    // explain one that cannot be decoded.
    if (decoded.Malformed.empty() && !decoded.Result.Error.empty())
        fatal(decoded.Result.Error);
    if (decoded.Malformed.empty())
        return decoded.Result.Value;
    // A signal is named first, as it explains an empty or cut-off answer better than the decoder's
    // complaint.
    if (WIFSIGNALED(status))
        fatal(describe(fetch) + " " + describeStatus(status));
    if (answer.empty())
        fatal(describe(fetch) + " " + describeStatus(status) + " without an answer");
    fatal(describe(fetch) + " gave a malformed answer: " + decoded.Malformed);
}
