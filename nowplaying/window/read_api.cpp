// SPDX-License-Identifier: MIT
// In the window's library: waits for the fetch helper's answer.

#include "read_api.h"

#include "answer.h"
#include "fatal.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// What the program keeps of the helper's standard error, and of its failure's message;
// enough for a sanitizer's report in the test builds, and all that one flooding either can make
// this process write.
constexpr std::size_t saidCap = 64 * 1024;

std::string leftOut(std::size_t count)
{
    return std::string("(").append(std::to_string(count)).append(" more bytes left out)");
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
        fatal(describeHelper(fetch) + " cannot be ended: " + std::strerror(errno));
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
    const std::size_t kept = std::min(std::size_t(count), saidCap - fetch.CapturedErrors.size());
    fetch.CapturedErrors.append(buffer.data(), kept);
    fetch.DroppedErrorBytes += std::size_t(count) - kept;
    return std::size_t(count);
}

// What the helper wrote on its standard error, each line after its name and with its controls
// escaped, so that it drives neither the terminal nor the log this process writes to.
void writeErrors(const PendingFetch& fetch)
{
    const std::string name = fetch.Helper.filename().string();
    std::string text;
    for (std::string_view rest = fetch.CapturedErrors; !rest.empty();) {
        const auto end = rest.find('\n');
        text += name + ": " + escapeControls(rest.substr(0, end), localeCharset()) + "\n";
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (fetch.DroppedErrorBytes > 0)
        text += name + ": " + leftOut(fetch.DroppedErrorBytes) + "\n";
    writeStandardError(text);
}

// Once the helper is reaped, core dumps and debuggers are this process's again, and what the
// helper left on its standard error is written out.
siginfo_t reapHelper(PendingFetch& fetch)
{
    siginfo_t ended{};
    while (waitid(idtype_t(P_PIDFD), id_t(fetch.Process), &ended, WEXITED) != 0)
        if (errno != EINTR)
            fatal(describeHelper(fetch) + " cannot be waited for: " + std::strerror(errno));
    close(fetch.Process);
    fetch.Process = -1;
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
// all the program reads from the helper's side, and the helper program itself can
// never write it: the pipe is close-on-exec, the forked child's until its exec.
int execError(const PendingFetch& fetch)
{
    int error = 0;
    ssize_t count = 0;
    while ((count = read(fetch.ExecError, &error, sizeof error)) < 0 && errno == EINTR) { }
    close(fetch.ExecError);
    return count == sizeof error ? error : 0;
}

[[noreturn]] void giveUp(PendingFetch& fetch, std::chrono::milliseconds limit)
{
    endHelper(fetch);
    fatal(describeHelper(fetch) + " gave no answer within "
          + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
}

// The helper's failure, cut as its standard error is.
std::string cappedMessage(std::string_view message)
{
    if (message.size() <= saidCap)
        return std::string(message);
    return std::string(message.substr(0, saidCap)) + " " + leftOut(message.size() - saidCap);
}

void stopWatch(PendingFetch& fetch)
{
    if (fetch.Watch.joinable()) {
        fetch.Watch.request_stop();
        fetch.Watch.join();
    }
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

// Reads the answer into `answer` until the helper closes it, or, with `untilWhole`, until it is
// a whole record; false if it stopped at a whole record, with the pipe left open.
bool readAnswer(PendingFetch& fetch, std::string& answer, Clock::time_point deadline, std::chrono::milliseconds limit,
                bool untilWhole)
{
    std::array<char, 65536> buffer{};
    for (;;) {
        if (!awaitReadable(fetch, fetch.Answer, deadline))
            giveUp(fetch, limit);
        const ssize_t count = read(fetch.Answer, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            fatal(describeHelper(fetch) + ": reading its answer: " + std::strerror(errno));
        if (count == 0)
            break;
        if (answer.size() + std::size_t(count) > answerCap) {
            endHelper(fetch);
            fatal(describeHelper(fetch) + " answered more than " + std::to_string(answerCap) + " bytes");
        }
        answer.append(buffer.data(), std::size_t(count));
        if (untilWhole && wholeRecord(answer)) {
            stopWatch(fetch);  // finishFetch bounds the rest
            return false;
        }
    }
    close(fetch.Answer);
    fetch.Answer = -1;
    // The rest is bounded here, whatever the helper does.
    stopWatch(fetch);
    return true;
}

// The helper closes its answer by exiting; one that lingers after it is ended here.
siginfo_t awaitEnd(PendingFetch& fetch, Clock::time_point deadline)
{
    if (!awaitReadable(fetch, fetch.Process, std::min(deadline, Clock::now() + std::chrono::seconds(2))))
        killHelper(fetch);
    const siginfo_t ended = reapHelper(fetch);
    if (const int error = execError(fetch))
        fatal(describeHelper(fetch) + " cannot be run: " + std::strerror(error));
    return ended;
}

}  // namespace

Record readAPI(PendingFetch& fetch, std::chrono::milliseconds limit)
{
    fetch.Awaited->store(true);
    const auto deadline = Clock::now() + limit;
    std::string answer;
    if (!readAnswer(fetch, answer, deadline, limit, true)) {
        const DecodedAnswer decoded = decodeAnswer(answer);
        if (decoded.Malformed.empty())
            return decoded.Result.Value;
        readAnswer(fetch, answer, deadline, limit, false);
    }

    const siginfo_t ended = awaitEnd(fetch, deadline);
    const DecodedAnswer decoded = decodeAnswer(answer);
    if (decoded.Malformed.empty() && !decoded.Result.Error.empty())
        fatal(cappedMessage(decoded.Result.Error));
    if (decoded.Malformed.empty())
        return decoded.Result.Value;
    if (ended.si_code != CLD_EXITED)
        fatal(describeHelper(fetch) + " " + describeEnd(ended));
    if (answer.empty())
        fatal(describeHelper(fetch) + " " + describeEnd(ended) + " without an answer");
    fatal(describeHelper(fetch) + " gave a malformed answer: " + decoded.Malformed);
}

void finishFetch(PendingFetch& fetch)
{
    if (fetch.Process < 0)
        return;
    // Past its answer the helper has nothing left to say and only exits; one that says more
    // has answered nonsense, and one that keeps its pipe open is ended.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::size_t after = 0;
    std::array<char, 4096> buffer{};
    while (fetch.Answer >= 0 && awaitReadable(fetch, fetch.Answer, deadline)) {
        const ssize_t count = read(fetch.Answer, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0 || (after += std::size_t(count)) > answerCap)
            break;
    }
    if (fetch.Answer >= 0)
        close(fetch.Answer);
    fetch.Answer = -1;
    awaitEnd(fetch, deadline);
    if (after > 0)
        fatal(describeHelper(fetch) + " gave a malformed answer: bytes after the record");
}

void endFetch(PendingFetch& fetch)
{
    stopWatch(fetch);
    if (fetch.Process >= 0)
        endHelper(fetch);
}
