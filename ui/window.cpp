// SPDX-License-Identifier: MIT
// The window's part of the start-up sequence, loaded by the program once the fetch has begun.

#include "show_window.h"

#include "clock.h"
#include "fatal.h"
#include "labels.h"
#include "no_display.h"
#include "read_api.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Whether the helper's answer, or its end, is there to be read, without waiting for it.
bool answerWaiting(const PendingFetch& fetch)
{
    pollfd answer{fetch.Answer, POLLIN, 0};
    return poll(&answer, 1, 0) > 0;
}

// While the toolkit opens the display: what it says, held back until it is known whether the
// display opened, and the helper, to end if it did not.
struct OpeningDisplay {
    struct Held {
        QtMsgType Type;
        std::string Category, File, Function;
        int Line;
        QString Text;
    };
    PendingFetch* Fetch = nullptr;
    QtMessageHandler Previous = nullptr;
    std::vector<Held> Said;
    int Stderr = -1;   // the real standard error, while the toolkit's writes go to Written
    int Written = -1;  // Xlib writes a server's refusal there itself, not through the toolkit
};

OpeningDisplay* opening = nullptr;

// Standard error back where it was, and what was written to it meanwhile.
std::string restoreStderr(OpeningDisplay& state)
{
    std::string text;
    if (state.Stderr < 0)
        return text;
    std::fflush(stderr);
    dup2(state.Stderr, STDERR_FILENO);
    close(state.Stderr);
    state.Stderr = -1;
    std::array<char, 4096> buffer{};
    ssize_t count = 0;
    while (text.size() < 64 * 1024
           && (count = pread(state.Written, buffer.data(), buffer.size(), off_t(text.size()))) > 0)
        text.append(buffer.data(), std::size_t(count));
    close(state.Written);
    state.Written = -1;
    return text;
}

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    OpeningDisplay& state = *opening;
    const auto kept = [](const char* value) { return std::string(value ? value : ""); };
    if (type != QtFatalMsg) {
        state.Said.push_back(
            {type, kept(context.category), kept(context.file), kept(context.function), context.line, text});
        return;
    }
    // No display could be opened: the program's own line, with what the toolkit said as its
    // reason, instead of the toolkit's abort and its advice to reinstall.
    std::vector<ToolkitMessage> said;
    if (const std::string written = restoreStderr(state); !written.empty())
        said.push_back({"", written});
    for (const OpeningDisplay::Held& held : state.Said)
        said.push_back({held.Category, held.Text.toStdString()});
    endFetch(*state.Fetch);
    fatal(describeNoDisplay(readDisplaySettings(), said));
}

void startOpeningDisplay(OpeningDisplay& state, PendingFetch& fetch)
{
    state.Fetch = &fetch;
    opening = &state;
    state.Written = memfd_create("toolkit-stderr", MFD_CLOEXEC);
    state.Stderr = state.Written < 0 ? -1 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (state.Stderr >= 0 && dup2(state.Written, STDERR_FILENO) < 0) {
        close(state.Stderr);
        state.Stderr = -1;
    }
    state.Previous = qInstallMessageHandler(holdMessage);
}

// The display opened: what was held back goes out as it would have.
void openedDisplay(OpeningDisplay& state)
{
    qInstallMessageHandler(state.Previous);
    opening = nullptr;
    const std::string written = restoreStderr(state);
    std::fwrite(written.data(), 1, written.size(), stderr);
    for (const OpeningDisplay::Held& held : state.Said) {
        const auto text = [](const std::string& kept) { return kept.empty() ? nullptr : kept.c_str(); };
        const QMessageLogContext context(text(held.File), held.Line, text(held.Function), text(held.Category));
        qt_message_output(held.Type, context, held.Text);
    }
}

// Left until the window is first painted, which need not wait for them: reaping the helper,
// whose exit frees its memory before the kernel says it ended, and the window's icon from the
// icon theme, for a window manager that does not look for the desktop entry's, since finding
// it reads the themes' indexes. An event filter: Qt tells of a paint only through one.
struct AfterFirstPaint : QObject {
    PendingFetch* Fetch = nullptr;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // Queued, it runs once the paint is on the screen.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    finishFetch(*Fetch);
                    QApplication::setWindowIcon(QIcon::fromTheme("rp-nowplaying"));
                },
                Qt::QueuedConnection);
        }
        return false;
    }
};

}  // namespace

extern "C" int showWindow(PendingFetch& fetch, std::chrono::milliseconds limit)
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
    OpeningDisplay openingDisplay;
    startOpeningDisplay(openingDisplay, fetch);
    QApplication app(argc, argv);
    openedDisplay(openingDisplay);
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

    const Record record = readAPI(fetch, limit);
    showNowPlaying(*nowPlaying, record);

    updateTime(*clock);
    const std::jthread clockTask = startClock(*clock);

    AfterFirstPaint afterPaint;
    afterPaint.Fetch = &fetch;
    window.installEventFilter(&afterPaint);
    window.show();
    app.exec();
    finishFetch(fetch);  // if the window closed before it was painted

    std::cout << "GUI app exited" << std::endl;
    return 0;
}
