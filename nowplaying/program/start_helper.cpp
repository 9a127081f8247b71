// SPDX-License-Identifier: MIT
// In the program: starts the fetch helper.

#include "start_helper.h"

#include "fatal.h"
#include "program_path.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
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
};

bool handedOn(std::string_view variable, const std::vector<std::string>& alsoHandedOn)
{
    const std::string_view name = variable.substr(0, variable.find('='));
    return std::ranges::find(helperVariables, name) != std::end(helperVariables)
        || std::ranges::find(alsoHandedOn, name) != alsoHandedOn.end();
}

// Through syscall: glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int openPidfd(pid_t pid)
{
    return int(syscall(SYS_pidfd_open, pid, 0));
}

std::vector<char*> helperEnvironment(const std::vector<std::string>& alsoHandedOn)
{
    std::vector<char*> variables;
    for (char** variable = environ; *variable; ++variable)
        if (handedOn(*variable, alsoHandedOn))
            variables.push_back(*variable);
    variables.push_back(nullptr);
    return variables;
}

// Where the child keeps the write end of ExecError while it closes everything else.
constexpr int startedInChild = 3;

// In the forked child, before exec: only async-signal-safe calls, and nothing that allocates.
// A failed exec sends its errno through `started`, which exec closes when it succeeds, and
// the program words the message; any other failure here is exit status 127.
[[noreturn]] void becomeHelper(const char* helper, pid_t parent, int answer, int errors, int started,
                               char** environment)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);  // the program is gone already
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        _exit(127);
    // A session of its own has no controlling terminal: /dev/tty opens nothing, and the
    // terminal's signals reach only the program, with which the helper dies.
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

// The scheduler often starts a forked child on its parent's processor, where the two then
// share it until a balancing tick moves one: the helper's exec waits on the toolkit's loading,
// and that loading on the helper's. Waiting until the exec has closed the pipe lets the child
// exec at once; then this process steps to another processor, its set of allowed processors
// left as it was. What the pipe holds stays for execError to read. Bounded and best effort,
// since it only saves time.
void awaitExec(int started)
{
    pollfd exec{started, POLLIN, 0};
    while (poll(&exec, 1, 100) < 0 && errno == EINTR) { }
    cpu_set_t allowed;
    const int here = sched_getcpu();
    if (here < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return;
    cpu_set_t elsewhere = allowed;
    CPU_CLR(here, &elsewhere);
    if (sched_setaffinity(0, sizeof elsewhere, &elsewhere) == 0)
        sched_setaffinity(0, sizeof allowed, &allowed);
}

// What the watch holds of the helper: a pidfd and its answer's pipe, its own, which name the
// helper whatever the main thread has closed.
struct Watched {
    int Helper = -1;
    int Answer = -1;
    std::shared_ptr<std::atomic<bool>> Awaited;
    std::chrono::milliseconds Limit{};
};

// Whether the helper has ended or its answer is there to be read, without waiting.
bool helperDone(const Watched& watched)
{
    std::array<pollfd, 2> done{{{watched.Helper, POLLIN, 0}, {watched.Answer, POLLIN, 0}}};
    return poll(done.data(), done.size(), 0) > 0;
}

// The watch's thread: waits for the deadline or to be stopped. At the deadline it ends the
// helper, reaps it unless the main thread has, and ends the process with the line of what held
// it: the fetch, or, where the helper had done and the window's library not yet asked, the
// toolkit.
void watchDeadline(const std::stop_token& stop, const Watched& watched, Clock::time_point deadline)
{
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_until(lock, stop, deadline, [] { return false; });
    if (stop.stop_requested()) {
        close(watched.Helper);
        close(watched.Answer);
        return;
    }
    const bool toolkitHeld = !watched.Awaited->load() && helperDone(watched);
    signalPidfd(watched.Helper, SIGKILL);
    siginfo_t ended{};
    while (waitid(idtype_t(P_PIDFD), id_t(watched.Helper), &ended, WEXITED) != 0 && errno == EINTR) { }
    if (toolkitHeld)
        fatal("the toolkit did not open its window within "
              + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(watched.Limit).count()) + " seconds");
    fatal("Get \"" + std::string(stationAddress) + "\": " + fetchTookTooLong());
}

}  // namespace

std::filesystem::path fetchHelperPath()
{
    return besideProgram(RP_HELPER_FROM_PROGRAM, "the fetch helper");
}

PendingFetch startFetch(const std::filesystem::path& helper, const std::vector<std::string>& alsoHandedOn)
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
        fatal(describeHelper(fetch) + ": " + std::strerror(errno));
    std::vector<char*> environment = helperEnvironment(alsoHandedOn);
    const pid_t parent = getpid();
    // Inherited as ignored, SIGCHLD would have the kernel reap the helper on its own.
    if (signal(SIGCHLD, SIG_DFL) == SIG_ERR)
        fatal(describeHelper(fetch) + " cannot be started: " + std::strerror(errno));
    // Not dumpable, this process's /proc files (its memory, its environment) are root's, and
    // the helper cannot open them even where no Landlock refuses it the path.
    const int dumpable = prctl(PR_GET_DUMPABLE);
    if (dumpable < 0 || prctl(PR_SET_DUMPABLE, 0) != 0)
        fatal(describeHelper(fetch) + " cannot be started: PR_SET_DUMPABLE: " + std::strerror(errno));
    fetch.WasDumpable = dumpable == 1;

    const pid_t pid = fork();
    if (pid < 0)
        fatal(describeHelper(fetch) + " cannot be started: " + std::strerror(errno));
    if (pid == 0)
        becomeHelper(fetch.Helper.c_str(), parent, answer[1], errors[1], started[1], environment.data());
    // Not yet waited for, the child cannot be reaped, so its pid names it here.
    fetch.Process = openPidfd(pid);
    if (fetch.Process < 0) {
        const int error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fatal(describeHelper(fetch) + " cannot be started: " + std::strerror(error));
    }
    close(answer[1]);
    close(errors[1]);
    close(started[1]);
    fetch.Answer = answer[0];
    fetch.Errors = errors[0];
    fetch.ExecError = started[0];
    awaitExec(fetch.ExecError);
    return fetch;
}

void watchFetch(PendingFetch& fetch, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    const Watched watched{fcntl(fetch.Process, F_DUPFD_CLOEXEC, 0), fcntl(fetch.Answer, F_DUPFD_CLOEXEC, 0),
                          fetch.Awaited, limit};
    const auto unwatch = [&] {
        // The helper dies with this process, whose thread started it.
        if (watched.Helper >= 0)
            signalPidfd(watched.Helper, SIGKILL);
        close(watched.Helper);
        close(watched.Answer);
    };
    if (watched.Helper < 0 || watched.Answer < 0) {
        const int error = errno;
        unwatch();
        fatal(describeHelper(fetch) + " cannot be watched: " + std::strerror(error));
    }
    try {
        fetch.Watch = std::jthread(watchDeadline, watched, deadline);
    } catch (const std::system_error& error) {
        unwatch();
        fatal(describeHelper(fetch) + " cannot be watched: " + error.code().message());
    }
}
