#include "ui/clock.h"

#include <QLabel>
#include <QMetaObject>

#include <array>
#include <atomic>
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

std::jthread startClock(QLabel& label)
{
    return std::jthread([&label](std::stop_token stop) {
        using Clock = std::chrono::steady_clock;
        // While one update waits for the GUI thread, further ticks are dropped.
        auto pending = std::make_shared<std::atomic_bool>(false);
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        auto next = Clock::now() + std::chrono::seconds(1);
        while (!wake.wait_until(lock, stop, next, [&stop] { return stop.stop_requested(); })) {
            if (!pending->exchange(true)) {
                QMetaObject::invokeMethod(&label, [&label, pending] {
                    pending->store(false);
                    updateTime(label);
                }, Qt::QueuedConnection);
            }
            do
                next += std::chrono::seconds(1);
            while (next <= Clock::now());
        }
    });
}
