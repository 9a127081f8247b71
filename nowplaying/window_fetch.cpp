// SPDX-License-Identifier: MIT
// In the window's process: starts the fetch helper and reads its answer.

#include "nowplaying/window_fetch.h"

#include "nowplaying/answer.h"
#include "nowplaying/fatal.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The helper's environment holds only what the fetch reads, so that none of the user's tokens,
// agent sockets or preloads reach it; the README's "Environment" lists the same. Left out
// though read: SSLKEYLOGFILE (libcurl would write the session's keys), TZ (read by the gmtime
// of OpenSSL's certificate checks, which does not use it), glibc's RESOLV_* overrides of
// host.conf, LOCPATH and GLIBCXX_TUNABLES, and the variables of libraries loaded but unused
// (GnuTLS, Nettle, p11-kit).
constexpr std::string_view helperVariables[] = {
    // The proxy and the trust beyond the system's roots, read by the fetch itself; OpenSSL's
    // configuration, loaded as it starts; the resolver's options and search domains.
    "HTTPS_PROXY",
    "https_proxy",
    "NO_PROXY",
    "no_proxy",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "OPENSSL_CONF",
    "RES_OPTIONS",
    "LOCALDOMAIN",
#ifdef RP_SANDBOX_FOR_SANITIZERS
    // Test presets only: the sanitizers' suppressions and exit codes hold in the helper too.
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "LSAN_OPTIONS",
    "TSAN_OPTIONS",
#endif
#ifdef RP_TESTING_HOOKS
    // The tests' build only: the sandbox's switches (sandbox.cpp).
    "RP_SANDBOX",
    "RP_SANDBOX_LANDLOCK_ABI",
    "RP_SANDBOX_UNLISTED_CALL",
#endif
};

bool handedOn(std::string_view variable)
{
    const std::string_view name = variable.substr(0, variable.find('='));
#ifdef RP_TESTING_HOOKS
    // And what the intruder of the sandbox's tests is told.
    if (name.starts_with("RP_INTRUDER_"))
        return true;
#endif
    return std::ranges::find(helperVariables, name) != std::end(helperVariables);
}

// What the window's process keeps of the helper's standard error; enough for a sanitizer's
// report in the test builds, and all that one flooding it can make this process write.
constexpr std::size_t saidCap = 64 * 1024;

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
    for (char** variable = environ; *variable; ++variable)
        if (handedOn(*variable))
            variables.push_back(*variable);
    variables.push_back(nullptr);
    return variables;
}

// Where the child keeps the write end of Started while it closes everything else.
constexpr int startedInChild = 3;

// In the forked child, before exec: only async-signal-safe calls, and nothing that allocates.
// A failed exec sends its errno through `started`, which exec closes when it succeeds, and
// the window's process words the message; any other failure here is exit status 127.
[[noreturn]] void becomeHelper(const char* helper, pid_t parent, int answer, int errors, int started,
                               char** environment)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);  // the window's process is gone already
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        _exit(127);
    // A session of its own has no controlling terminal: /dev/tty opens nothing, and the
    // terminal's signals reach only the window's process, with which the helper dies.
    if (setsid() < 0)
        _exit(127);
    // Started by root, it would keep CAP_SYS_PTRACE and CAP_DAC_OVERRIDE, and with them the
    // window's /proc files; with no_new_privs set, exec gives them back to no one.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capset, &header, none) != 0)
        _exit(127);
    // dup2 onto itself would leave close-on-exec set.
    const auto place = [](int from, int to) {
        return from == to ? fcntl(from, F_SETFD, 0) == 0 : dup2(from, to) == to;
    };
    if (!place(answer, STDOUT_FILENO) || !place(errors, STDERR_FILENO))
        _exit(127);
    // Nothing to read; /dev/null rather than a closed descriptor, so none of the helper's
    // own sockets can become its standard input.
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing < 0 || !place(nothing, STDIN_FILENO))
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

// Reads once from the helper's standard error, without waiting; the number of bytes read.
std::size_t readErrors(PendingFetch& fetch)
{
    std::array<char, 16384> buffer{};
    const ssize_t count = read(fetch.Errors, buffer.data(), buffer.size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    if (count <= 0) {
        close(fetch.Errors);
        fetch.Errors = -1;
        return 0;
    }
    const std::size_t kept = std::min(std::size_t(count), saidCap - fetch.Said.size());
    fetch.Said.append(buffer.data(), kept);
    fetch.SaidBeyond += std::size_t(count) - kept;
    return std::size_t(count);
}

// What the helper wrote on its standard error, each line after its name and with its controls
// escaped, so that it drives neither the terminal nor the log this process writes to.
void writeErrors(const PendingFetch& fetch)
{
    const std::string name = fetch.Helper.filename().string();
    std::string text;
    for (std::string_view rest = fetch.Said; !rest.empty();) {
        const auto end = rest.find('\n');
        text += name + ": " + escapeControls(rest.substr(0, end)) + "\n";
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (fetch.SaidBeyond > 0)
        text += name + ": (" + std::to_string(fetch.SaidBeyond) + " more bytes left out)\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Once the helper is reaped, core dumps and debuggers are this process's again, and what the
// helper left on its standard error is written out.
siginfo_t reapHelper(PendingFetch& fetch)
{
    siginfo_t ended{};
    while (waitid(idtype_t(P_PIDFD), id_t(fetch.Process), &ended, WEXITED) != 0)
        if (errno != EINTR)
            fatal(describe(fetch) + " cannot be waited for: " + std::strerror(errno));
    close(fetch.Process);
    // PR_SET_DUMPABLE takes 0 or 1 only; a process that was neither stays at 0.
    if (fetch.WasDumpable && prctl(PR_SET_DUMPABLE, 1) != 0)
        fatal(std::string("cannot make this process dumpable again: ") + std::strerror(errno));
    // Only what the pipe holds: a descendant that kept it open is not waited for.
    for (std::size_t drained = 0; fetch.Errors >= 0 && drained <= saidCap;) {
        const std::size_t count = readErrors(fetch);
        if (count == 0)
            break;
        drained += count;
    }
    if (fetch.Errors >= 0)
        close(fetch.Errors);
    fetch.Errors = -1;
    writeErrors(fetch);
    return ended;
}

void endHelper(PendingFetch& fetch)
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

[[noreturn]] void giveUp(PendingFetch& fetch, std::chrono::milliseconds limit)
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

// Waits until the descriptor is readable, meanwhile reading the helper's standard error so
// that it never waits on a full pipe; false once the deadline has passed.
bool awaitReadable(PendingFetch& fetch, int descriptor, Clock::time_point deadline)
{
    for (;;) {
        std::array<pollfd, 2> watched{{{descriptor, POLLIN, 0}, {fetch.Errors, POLLIN, 0}}};
        const int ready = poll(watched.data(), fetch.Errors >= 0 ? 2 : 1, remainingMs(deadline));
        if (ready < 0 && errno != EINTR)
            fatal(std::string("waiting for the fetch helper: ") + std::strerror(errno));
        if (ready > 0 && watched[1].revents != 0)
            readErrors(fetch);
        if (ready > 0 && watched[0].revents != 0)
            return true;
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
    PendingFetch fetch;
    fetch.Helper = helper;
    std::array<int, 2> answer{};
    std::array<int, 2> errors{};
    std::array<int, 2> started{};
    // The helper's standard error is a pipe of this process's, not its own standard error:
    // that is often the user's terminal, where the helper could read what is typed and set the
    // terminal's modes, or a log file it could rewrite. /dev/null would do as well, but would
    // lose what the helper has to say beyond its answer: the C library's message when it
    // aborts, and in the test builds a sanitizer's report.
    if (pipe2(answer.data(), O_CLOEXEC) != 0 || pipe2(errors.data(), O_CLOEXEC) != 0
        || pipe2(started.data(), O_CLOEXEC) != 0 || fcntl(errors[0], F_SETFL, O_NONBLOCK) != 0)
        fatal(describe(fetch) + ": " + std::strerror(errno));
    std::vector<char*> environment = helperEnvironment();
    const pid_t parent = getpid();
    // Inherited as ignored, SIGCHLD would have the kernel reap the helper on its own.
    if (signal(SIGCHLD, SIG_DFL) == SIG_ERR)
        fatal(describe(fetch) + " cannot be started: " + std::strerror(errno));
    // Not dumpable, this process's /proc files (its memory, its environment) are root's, and
    // the helper cannot open them even where no Landlock refuses it the path.
    const int dumpable = prctl(PR_GET_DUMPABLE);
    if (dumpable < 0 || prctl(PR_SET_DUMPABLE, 0) != 0)
        fatal(describe(fetch) + " cannot be started: PR_SET_DUMPABLE: " + std::strerror(errno));
    fetch.WasDumpable = dumpable == 1;

    const pid_t pid = fork();
    if (pid < 0)
        fatal(describe(fetch) + " cannot be started: " + std::strerror(errno));
    if (pid == 0)
        becomeHelper(fetch.Helper.c_str(), parent, answer[1], errors[1], started[1], environment.data());
    // Not yet waited for, the child cannot be reaped, so its pid names it here.
    fetch.Process = openPidfd(pid);
    if (fetch.Process < 0) {
        const int error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fatal(describe(fetch) + " cannot be started: " + std::strerror(error));
    }
    close(answer[1]);
    close(errors[1]);
    close(started[1]);
    fetch.Answer = answer[0];
    fetch.Errors = errors[0];
    fetch.Started = started[0];
    return fetch;
}

Record readAPI(PendingFetch& fetch, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::string answer;
    std::array<char, 65536> buffer{};
    for (;;) {
        if (!awaitReadable(fetch, fetch.Answer, deadline))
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
    if (!awaitReadable(fetch, fetch.Process, std::min(deadline, Clock::now() + std::chrono::seconds(2))))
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

void endFetch(PendingFetch& fetch)
{
    endHelper(fetch);
}
