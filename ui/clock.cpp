// SPDX-License-Identifier: MIT
// The clock label: its text, and the background task that updates it once a second.

#include "ui/clock.h"

#include "nowplaying/fatal.h"

#include <QLabel>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

std::string clockText(const std::tm& localTime)
{
    std::array<char, 16> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "Time: %I:%M:%S", &localTime);
    return {text.data(), length};
}

void updateTime(QLabel& label)
{
    const std::time_t now = std::time(nullptr);
    std::tm localTime{};
    localtime_r(&now, &localTime);
    label.setText(QString::fromStdString(clockText(localTime)));
}

std::jthread startClock(QLabel& label)
{
    // The task only says "tick" through an eventfd that the GUI thread watches, and the GUI
    // thread reads the time itself. Ticks that come while one waits add up to a single
    // wake-up, so a late update drops them instead of piling them up.
    const int ticks = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ticks < 0)
        fatal(std::string("clock: ") + std::strerror(errno));
    auto* notifier = new QSocketNotifier(ticks, QSocketNotifier::Read, &label);
    QObject::connect(notifier, &QSocketNotifier::activated, &label, [ticks, &label] {
        eventfd_t count = 0;
        if (eventfd_read(ticks, &count) == 0)
            updateTime(label);
    });

    // The thread owns the eventfd and closes it once it has stopped, so the label and its
    // notifier may go first: the thread never writes to a descriptor that is closed.
    return std::jthread([ticks](std::stop_token stop) {
        using Clock = std::chrono::steady_clock;
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        auto next = Clock::now() + std::chrono::seconds(1);
        while (!wake.wait_until(lock, stop, next, [&stop] { return stop.stop_requested(); })) {
            eventfd_write(ticks, 1);
            do
                next += std::chrono::seconds(1);
            while (next <= Clock::now());
        }
        close(ticks);
    });
}
