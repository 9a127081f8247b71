// SPDX-License-Identifier: MIT
// rp-nowplaying: shows what Radio Paradise is playing, with a clock and a quit button.
// main is the start-up sequence itself, step after step.

#include "nowplaying/fatal.h"
#include "nowplaying/fetch.h"
#include "nowplaying/window_fetch.h"
#include "ui/clock.h"
#include "ui/labels.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include <iostream>

using namespace std::chrono_literals;

int main()
{
    openStandardStreams();

    // Flushed at once: a fatal fetch exits without clean-up, and this line must survive it.
    std::cout << "Starting on GUI" << std::endl;

    // The station is asked at once, by a helper process, while the toolkit starts up here.
    PendingFetch fetch = startFetch(fetchHelperPath());

    // Qt's shared-memory backing store makes a round trip to the X server before each
    // repaint of the clock, waking two more threads every second; a plain put-image needs none.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");

    // The program reads no arguments, so Qt is handed none but the program's name.
    int argc = 1;
    char name[] = "rp-nowplaying";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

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

    // The helper ends itself by fetchTimeLimit, give or take its once-a-second check; the
    // margin covers that and its start.
    const Record record = readAPI(fetch, fetchTimeLimit + 5s);
    showNowPlaying(*nowPlaying, record);

    updateTime(*clock);
    const std::jthread clockTask = startClock(*clock);

    window.show();
    app.exec();

    std::cout << "GUI app exited" << std::endl;
    return 0;
}
