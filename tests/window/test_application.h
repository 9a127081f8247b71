// SPDX-License-Identifier: MIT
// The QApplication of the labels' and clock's test binary.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include <cstddef>
#include <functional>

// The application of this test binary: it can look at the label after each event the GUI
// thread handles, one at a time, however many are queued.
class Application : public QApplication {
public:
    using QApplication::QApplication;

    std::function<void()> afterEachEvent;
    // Queued calls handled, such as the clock's updates.
    std::size_t queuedCalls = 0;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++queuedCalls;
        ++depth_;
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        // Only between events: never inside an update that sends an event of its own.
        if (depth_ == 0 && afterEachEvent)
            afterEachEvent();
        return handled;
    }

private:
    int depth_ = 0;
};

inline Application& application()
{
    return *static_cast<Application*>(QCoreApplication::instance());
}
