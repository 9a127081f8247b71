// SPDX-License-Identifier: MIT
// The window's part of the start-up sequence, loaded by the program once the fetch has begun.

#include "ui/window.h"

#include "nowplaying/fetch.h"
#include "ui/clock.h"
#include "ui/labels.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <poll.h>

#include <iostream>

using namespace std::chrono_literals;

namespace {

// Whether the helper's answer, or its end, is there to be read, without waiting for it.
bool answerWaiting(const PendingFetch& fetch)
{
    pollfd answer{fetch.Answer, POLLIN, 0};
    return poll(&answer, 1, 0) > 0;
}

}  // namespace

extern "C" int showWindow(PendingFetch& fetch)
{
    // Qt's shared-memory backing store makes a round trip to the X server before each
    // repaint of the clock, waking two more threads every second; a plain put-image needs none.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");

    // The program reads no arguments, so Qt is handed none but the program's name, which it
    // makes the X11 window class. The Wayland app id is named too, else Qt would take the
    // executable's file name: both tie the window to its desktop entry.
    int argc = 1;
    char name[] = "rp-nowplaying";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(name);

    // A main window, so that screen readers announce it as a frame.
    QMainWindow window;
    window.setWindowTitle("Radio Paradise Playing...");
    window.resize(300, 400);

    // All that does not depend on the answer is made while it is awaited, the native window
    // too; it is mapped only once the answer is in.
    QLabel* nowPlaying = makeNowPlayingLabel();
    QLabel* clock = makePlainLabel({});
    auto* quit = new QPushButton("quit");
    QObject::connect(quit, &QPushButton::clicked, &app, &QApplication::quit);
    auto* quitKey = new QShortcut(QKeySequence::Quit, &window);
    QObject::connect(quitKey, &QShortcut::activated, &app, &QApplication::quit);

    auto* content = new QWidget;
    auto* box = new QVBoxLayout(content);
    box->addWidget(nowPlaying);
    box->addWidget(clock);
    box->addWidget(quit);
    box->addStretch();
    window.setCentralWidget(content);
    window.winId();
    // The pointer's cursor too, which its theme's files give the first time a window shows it.
    window.windowHandle()->setCursor(window.cursor());

    // Time left before the answer goes into drawing the window once off-screen, which renders
    // the glyphs of the clock and the button and the style's pixmaps for the first paint.
    if (!answerWaiting(fetch)) {
        updateTime(*clock);
        QImage scratch(window.size(), QImage::Format_RGB32);
        window.render(&scratch);
    }

    const Record record = readAPI(fetch, answerLimit);
    showNowPlaying(*nowPlaying, record);

    updateTime(*clock);
    const std::jthread clockTask = startClock(*clock);

    window.show();
    app.exec();

    std::cout << "GUI app exited" << std::endl;
    return 0;
}
