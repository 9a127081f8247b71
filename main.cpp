#include "nowplaying/readapi.h"
#include "ui/clock.h"
#include "ui/labels.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <iostream>

int main()
{
    // Flushed at once: a fatal fetch exits without clean-up, and this line must survive it.
    std::cout << "Starting on GUI" << std::endl;

    // Qt's shared-memory backing store makes a round trip to the X server before each
    // repaint of the clock, waking two more threads every second; a plain put-image needs none.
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

    const Record record = readAPI(stationAddress);

    QLabel* nowPlaying = makeNowPlayingLabel(record);

    QLabel* clock = makePlainLabel({});
    updateTime(*clock);
    const std::jthread clockTask = startClock(*clock);

    auto* quit = new QPushButton("quit");
    QObject::connect(quit, &QPushButton::clicked, &app, &QApplication::quit);

    auto* content = new QWidget;
    auto* box = new QVBoxLayout(content);
    box->addWidget(nowPlaying);
    box->addWidget(clock);
    box->addWidget(quit);
    box->addStretch();
    window.setCentralWidget(content);

    window.show();
    app.exec();

    std::cout << "GUI app exited" << std::endl;
    return 0;
}
