// SPDX-License-Identifier: MIT
// The program's standard streams, and its failure convention.

#include "nowplaying/shared/fatal.h"

#include "nowplaying/program/tell_launcher.h"
#include "nowplaying/shared/utf8.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
            struct sigaction action { };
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

// How long a write of standard error, and the telling of the launcher, may take.
constexpr std::chrono::seconds writeBound{2};
constexpr std::chrono::seconds tellBound{2};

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

namespace {

// The length of the valid UTF-8 sequence that the text starts with, or 0 where it starts with
// none: no overlong forms, surrogates or code points above U+10FFFF.
std::size_t sequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const Utf8Lead lead = utf8Lead(byte(0));
    if (lead.Length <= 1)
        return lead.Length;
    if (text.size() < lead.Length || byte(1) < lead.Low || byte(1) > lead.High)
        return 0;
    for (std::size_t at = 2; at < lead.Length; ++at)
        if (!isUtf8Continuation(byte(at)))
            return 0;
    return lead.Length;
}

void appendEscape(std::string& out, const char* prefix, unsigned char value)
{
    std::array<char, 8> escape{};
    std::snprintf(escape.data(), escape.size(), "%s%02x", prefix, value);
    out += escape.data();
}

// The code point of a valid sequence of the given length.
char32_t codePoint(std::string_view sequence)
{
    const auto byte = [&](std::size_t at) { return char32_t(static_cast<unsigned char>(sequence[at])); };
    if (sequence.size() == 1)
        return byte(0);
    char32_t point = byte(0) & (0x7F >> sequence.size());
    for (std::size_t at = 1; at < sequence.size(); ++at)
        point = (point << 6) | (byte(at) & 0x3F);
    return point;
}

// Characters that drive nothing but make the line read otherwise than its bytes: Unicode's
// bidirectional controls, which reorder what follows them, and the line and paragraph
// separators, which can look like a second line.
bool rereadsTheLine(char32_t point)
{
    return point == 0x061C || point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E)
        || (point >= 0x2066 && point <= 0x2069) || point == 0x2028 || point == 0x2029;
}

void appendCodePoint(std::string& out, char32_t point)
{
    std::array<char, 8> escape{};
    std::snprintf(escape.data(), escape.size(), "\\u%04x", unsigned(point));
    out += escape.data();
}

Charset readLocaleCharset()
{
    // A locale object of its own: the process's locale, and with it everything else that
    // follows LC_CTYPE, stays as it is.
    const locale_t named = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
    if (named == locale_t(nullptr))
        return Charset::EightBit;
    const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, named), "UTF-8") == 0;
    freelocale(named);
    return utf8 ? Charset::Utf8 : Charset::EightBit;
}

std::string escapeEightBit(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F)
            appendEscape(out, "\\x", byte);
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

}  // namespace

Charset localeCharset()
{
    static const Charset charset = readLocaleCharset();
    return charset;
}

std::string escapeControls(std::string_view text, Charset charset)
{
    if (charset != Charset::Utf8)
        return escapeEightBit(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceLength(text.substr(at));
        const auto lead = static_cast<unsigned char>(text[at]);
        if (length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7F)))
            appendEscape(out, "\\x", lead);
        else if (lead == '\\')
            out += "\\\\";
        else if (const char32_t point = codePoint(text.substr(at, length));
                 (point >= 0x80 && point <= 0x9F) || rereadsTheLine(point))
            appendCodePoint(out, point);
        else
            out += text.substr(at, length);
        at += length == 0 ? 1 : length;
    }
    return out;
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
    // Whatever the bus or the X server do, the process ends at the bound.
    endAtBound = true;
    if (const Bound bound(tellBound); bound.armed())
        tellLauncher(message);
    std::_Exit(1);
}
