// SPDX-License-Identifier: MIT
// The program's standard streams, and its failure convention.

#include "fatal.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Standard error as the program started with it, or descriptor 2 itself before that is kept.
std::atomic<int> keptStderr{STDERR_FILENO};

// Set once the fatal line is out: a bound that passes then ends the process, which has
// nothing left to lose.
std::atomic<bool> endAtBound{false};

void onBound(int)
{
    if (endAtBound.load())
        _exit(1);
}

// A timer that raises SIGALRM in the thread that armed it once the bound has passed, and again
// every 50 ms after, so that no call that starts just after the first one blocks for good. The
// handler returns, without SA_RESTART, so that a write the signal falls on gives up; or, once
// endAtBound is set, ends the process, which a library that retries its poll on EINTR cannot
// undo. Armed only on the way out.
class Bound {
public:
    explicit Bound(std::chrono::milliseconds bound)
        : deadline_(std::chrono::steady_clock::now() + bound)
    {
        static const bool handled = [] {
            struct sigaction action = {};
            action.sa_handler = onBound;
            sigemptyset(&action.sa_mask);
            return sigaction(SIGALRM, &action, nullptr) == 0;
        }();
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = gettid();  // sigev_notify_thread_id, which glibc 2.36 does not name
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
        const itimerspec once{{0, 50'000'000},
                              {seconds.count(), long((bound - seconds) / std::chrono::nanoseconds(1))}};
        armed_ = handled && pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr) == 0
            && timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        if (armed_ && timer_settime(timer_, 0, &once, nullptr) != 0) {
            timer_delete(timer_);
            armed_ = false;
        }
    }
    ~Bound()
    {
        if (armed_)
            timer_delete(timer_);
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    bool armed() const { return armed_; }
    bool passed() const { return armed_ && std::chrono::steady_clock::now() >= deadline_; }

private:
    std::chrono::steady_clock::time_point deadline_;
    timer_t timer_{};
    bool armed_ = false;
};

// How long a write of standard error, and the notice, may take.
constexpr std::chrono::seconds writeBound{2};
constexpr std::chrono::seconds noticeBound{2};

std::atomic<FatalNotice> notice{nullptr};

}  // namespace

void openStandardStreams()
{
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lower ones are open by now, so open takes exactly this number.
        if (open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY) != stream)
            std::_Exit(1);
    }
    if (const int kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3); kept >= 0)
        keptStderr = kept;
}

void setFatalNotice(FatalNotice given)
{
    notice = given;
}

void writeStandardError(std::string_view text)
{
    const Bound bound(writeBound);
    while (!text.empty() && !bound.passed()) {
        const ssize_t count = write(keptStderr, text.data(), text.size());
        if (count < 0 && (errno != EINTR || bound.passed()))
            return;
        if (count > 0)
            text.remove_prefix(std::size_t(count));
    }
}

std::string formatFatalLine(const std::tm& localTime, std::string_view message, Charset charset)
{
    std::array<char, 32> stamp{};
    const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &localTime);
    if (message.ends_with('\n'))
        message.remove_suffix(1);
    return std::string(stamp.data(), length) + escapeControls(message, charset) + '\n';
}

void fatal(std::string_view message)
{
    // The deadline's watch, a thread of its own, may fail at the moment the main thread does:
    // the first one's line is written, and the process ends with it.
    static std::atomic_flag ending;
    if (ending.test_and_set())
        for (;;)
            pause();

    const std::time_t now = std::time(nullptr);
    std::tm localTime{};
    localtime_r(&now, &localTime);
    const std::string line = formatFatalLine(localTime, message, localeCharset());

    // What stdout already holds must survive, even when it is a pipe or a file.
    {
        const Bound bound(writeBound);
        std::fflush(stdout);
    }
    writeStandardError(line);
    // Started from a desktop's menu, the program has no terminal: the line alone goes unseen.
    // Whatever the notice waits on, the process ends at the bound.
    endAtBound = true;
    if (const FatalNotice given = notice.load(); given != nullptr) {
        if (const Bound bound(noticeBound); bound.armed())
            given(message);
    }
    std::_Exit(1);
}
