// SPDX-License-Identifier: MIT
// The clock as the program's own functions build and run it, in this process.

#include "clock.h"
#include "labels.h"
#include "record.h"
#include "tests/support/moment.h"
#include "tests/support/timed_bounds.h"
#include "tests/window/test_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QRawFont>
#include <QTextLayout>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::tm at(int hour, int minute, int second)
{
    return moment(2024, 12, 20, hour, minute, second);
}

TEST(ClockText, TwelveHourClockWithoutMarker)
{
    struct Case {
        std::tm time;
        const char* text;
    };
    const Case cases[] = {
        {at(0, 0, 5), "Time: 12:00:05"},   {at(13, 7, 9), "Time: 01:07:09"},   {at(1, 7, 9), "Time: 01:07:09"},
        {at(12, 30, 0), "Time: 12:30:00"}, {at(23, 59, 59), "Time: 11:59:59"}, {at(11, 0, 0), "Time: 11:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clockText(c.time), c.text) << c.time.tm_hour << ":" << c.time.tm_min << ":" << c.time.tm_sec;
}

class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// The label shows the wall-clock time of the local zone, whatever second it is read in.
TEST(UpdateTime, ShowsTheLocalTimeNow)
{
    struct Case {
        const char* zone;
        int offsetSeconds;  // east of UTC
    };
    const Case cases[] = {{"UTC0", 0}, {"XST-5:30", 5 * 3600 + 1800}, {"YST+11", -11 * 3600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const ZoneGuard zone(c.zone);
        QLabel label;
        const std::time_t before = std::time(nullptr);
        updateTime(label);
        const std::time_t after = std::time(nullptr);
        bool matched = false;
        for (std::time_t t = before; t <= after && !matched; ++t) {
            const std::time_t shifted = t + c.offsetSeconds;
            std::tm utc{};
            gmtime_r(&shifted, &utc);
            matched = label.text() == QString::fromStdString(clockText(utc));
        }
        EXPECT_TRUE(matched) << label.text().toStdString();
    }
}

// Each update of the label, with its time since this was made. The label shows the marker
// until an update; the update is logged after the event it came in, and the marker put
// back, so that two updates in the same second are two, not one.
class Updates {
public:
    static constexpr const char* Marker = "marker";

    explicit Updates(QLabel& label)
        : label_(label)
    {
        label_.setText(Marker);
        since_.start();
        application().afterEachEvent = [this] { look(); };
    }
    ~Updates() { application().afterEachEvent = nullptr; }
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    // Milliseconds since the start, one entry per update.
    const std::vector<qint64>& at() const { return at_; }
    qint64 elapsed() const { return since_.elapsed(); }

    // Handles the GUI thread's events until the predicate holds or the time is up.
    template <typename Predicate>
    bool runUntil(Predicate done, std::chrono::milliseconds limit)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            const qint64 left = limit.count() - timer.elapsed();
            if (left <= 0)
                return false;
            QEventLoop loop;
            QTimer::singleShot(std::min<qint64>(left, 10), &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    void runFor(std::chrono::milliseconds time)
    {
        runUntil([] { return false; }, time);
    }

    // Handles events until the label has been updated this many times in all.
    bool runUntilUpdates(std::size_t count, std::chrono::milliseconds limit)
    {
        return runUntil([&] { return at_.size() >= count; }, limit);
    }

private:
    void look()
    {
        if (label_.text() == Marker)
            return;
        EXPECT_TRUE(label_.text().startsWith("Time: ")) << label_.text().toStdString();
        at_.push_back(since_.elapsed());
        label_.setText(Marker);
    }

    QLabel& label_;
    QElapsedTimer since_;
    std::vector<qint64> at_;
};

// A tick's moment is a second's, give or take this; sanitizers and a busy machine are slow.
constexpr qint64 Slack = 250;

TEST(Clock, FirstTickAfterOneSecondThenEverySecond)
{
    QLabel label;
    Updates updates(label);
    const std::jthread task = startClock(label);

    // Nothing before the first second is up.
    updates.runFor(std::chrono::milliseconds(600));
    EXPECT_TRUE(updates.at().empty());

    ASSERT_TRUE(updates.runUntilUpdates(3, std::chrono::seconds(5)));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_GE(updates.at()[i], 1000 * qint64(i + 1) - Slack) << "update " << i;
    SKIP_UNLESS_TIMED_BOUNDS_OFFERED();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_LE(updates.at()[i], 1000 * qint64(i + 1) + Slack) << "update " << i;
}

// Ticks that come while the GUI thread is busy collapse into one update when it is free
// again; the clock then goes on once a second, on its own beat.
TEST(Clock, ABlockedGuiThreadGetsOneUpdateThenOneASecond)
{
    QLabel label;
    Updates updates(label);
    const std::jthread task = startClock(label);

    // The ticks of seconds 1, 2 and 3 come while the GUI thread sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const qint64 woke = updates.elapsed();
    // Those of 4, 5 and 6 come while it handles its events.
    updates.runFor(std::chrono::milliseconds(6500 - woke));

    const std::vector<qint64>& at = updates.at();
    ASSERT_FALSE(at.empty()) << "no update on waking";
    EXPECT_LE(at.size(), 4u) << "the ticks of the sleep collapse into one update";
    EXPECT_GE(at[0], woke) << "the update on waking";
    for (std::size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i], 1000 * qint64(i + 3) - Slack) << "update " << i;
    SKIP_UNLESS_TIMED_BOUNDS_OFFERED();
    ASSERT_EQ(at.size(), 4u) << "one update on waking, then one at 4, 5 and 6 s";
    EXPECT_LE(at[0], woke + Slack) << "the update on waking";
    for (std::size_t i = 1; i < at.size(); ++i)
        EXPECT_LE(at[i], 1000 * qint64(i + 3) + Slack) << "update " << i;
}

// Blocks the GUI thread past the next tick, so that an update waits for it.
void blockPastATick(Updates& updates)
{
    ASSERT_TRUE(updates.runUntilUpdates(1, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
}

// Stopping, with an update waiting for the GUI thread, leaves the label as it is from then on.
TEST(Clock, StoppingLeavesTheLabelAlone)
{
    QLabel label;
    Updates updates(label);
    std::jthread task = startClock(label);
    blockPastATick(updates);
    const std::size_t before = updates.at().size();

    task = {};
    updates.runFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(updates.at().size(), before);
    EXPECT_EQ(label.text(), Updates::Marker);
}

// A descriptor opened after the stop, ready to be read, is left to its owner: the clock
// neither reads it nor takes it for a tick.
TEST(Clock, StoppingLeavesLaterDescriptorsAlone)
{
    QLabel label;
    Updates updates(label);
    std::jthread task = startClock(label);
    blockPastATick(updates);
    const std::size_t before = updates.at().size();

    task = {};
    const int other = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(other, 0);
    updates.runFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(updates.at().size(), before);

    eventfd_t count = 0;
    EXPECT_EQ(eventfd_read(other, &count), 0) << "someone else read it";
    EXPECT_EQ(count, 1u);
    close(other);
}

// The threads of this process.
std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// The label may go while the clock still runs, an update waiting for it: nothing touches the
// label that is gone, and the task, finding it gone at its next tick, ends by itself.
TEST(Clock, LabelGoesFirst)
{
    auto label = std::make_unique<QLabel>();
    Updates updates(*label);
    std::jthread task = startClock(*label);
    // With the task; and with ThreadSanitizer's own thread, which its first thread starts.
    const std::size_t threads = threadCount();
    blockPastATick(updates);

    application().afterEachEvent = nullptr;
    label.reset();
    QApplication::processEvents();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (threadCount() == threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(threadCount(), threads - 1) << "the clock's task outlived its label";
    QApplication::processEvents();
    task = {};
}

// The clock stops first, and the label goes before the update that waits for it is handled:
// the update goes with the label, never to be handled.
TEST(Clock, ClockGoesFirstThenTheLabelWithAnUpdateWaiting)
{
    auto label = std::make_unique<QLabel>();
    Updates updates(*label);
    std::jthread task = startClock(*label);
    blockPastATick(updates);

    task = {};
    application().afterEachEvent = nullptr;
    const std::size_t handled = application().queuedCalls;
    label.reset();
    QApplication::processEvents();
    updates.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(application().queuedCalls, handled) << "an update was handled after its label had gone";
}

}  // namespace
