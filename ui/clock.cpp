// SPDX-License-Identifier: MIT
// The clock label: its text, and the background task that updates it once a second.

#include "clock.h"

#include <QLabel>
#include <QMetaObject>
#include <QObject>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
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

namespace {

// What the task and the GUI thread share; it lives as long as either side holds it.
struct Shared {
    std::mutex mutex;
    // Cleared, under the mutex, when the label is destroyed (its destroyed() comes before Qt
    // drops the events posted to it) and when the task stops. The task posts to the label only
    // while it is set, so never to a label that is gone.
    QLabel* label;
    // An update is posted and has not run yet; ticks that come meanwhile merge into it.
    bool pending = false;
};

// On the GUI thread, as the posted update. Qt drops it with the label if the label goes
// first, so the label is alive here; it is still set only if the task has not stopped.
void showTick(Shared& shared)
{
    const std::lock_guard lock(shared.mutex);
    shared.pending = false;
    if (shared.label)
        updateTime(*shared.label);
}

// On the task's thread, once a second. False once the label is gone.
bool tick(const std::shared_ptr<Shared>& shared)
{
    const std::lock_guard lock(shared->mutex);
    if (!shared->label)
        return false;
    if (!shared->pending) {
        shared->pending = true;
        const auto update = [shared] { showTick(*shared); };
        QMetaObject::invokeMethod(shared->label, update, Qt::QueuedConnection);
    }
    return true;
}

}  // namespace

std::jthread startClock(QLabel& label)
{
    // The task only posts "tick" to the GUI thread, with the label as the context of the call,
    // and the GUI thread reads the time itself. At most one update waits at a time, so a late
    // update drops the ticks that came while it waited instead of piling them up.
    auto shared = std::make_shared<Shared>();
    shared->label = &label;
    QObject::connect(&label, &QObject::destroyed, [shared] {
        const std::lock_guard lock(shared->mutex);
        shared->label = nullptr;
    });

    return std::jthread([shared](std::stop_token stop) {
        using Clock = std::chrono::steady_clock;
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        auto next = Clock::now() + std::chrono::seconds(1);
        while (!wake.wait_until(lock, stop, next, [&stop] { return stop.stop_requested(); })) {
            if (!tick(shared))
                return;
            do
                next += std::chrono::seconds(1);
            while (next <= Clock::now());
        }
        // Stopped: an update still waiting for the GUI thread finds no label and leaves it be.
        const std::lock_guard stopped(shared->mutex);
        shared->label = nullptr;
    });
}
