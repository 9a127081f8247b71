// SPDX-License-Identifier: MIT
// The least a program can do to show what rp-nowplaying shows: the same widgets and texts,
// with the record read from files instead of the network and the clock set once.
//
//   rp-floor TITLE_FILE ARTIST ALBUM YEAR [--selectable]

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <array>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string readTitle(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Same layout as the program's label, so both lay out and draw the same glyphs.
std::string nowPlayingText(const std::string& title, const std::string& artist, const std::string& album,
                           const std::string& year)
{
    return "Now playing on RP:\n\n"
           "Title:   "
        + title
        + "\n"
          "Artist:  "
        + artist
        + "\n"
          "Album:   "
        + album
        + "\n"
          "Year:    "
        + year + "\n";
}

std::string clockNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm localTime{};
    localtime_r(&now, &localTime);
    std::array<char, 16> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "Time: %I:%M:%S", &localTime);
    return {text.data(), length};
}

QLabel* makePlainLabel(const std::string& text)
{
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text));
    return label;
}

}  // namespace

int main(int argc, char** argv)
{
    std::cout << "Starting on GUI" << std::endl;
    if (argc < 5) {
        std::cerr << "usage: rp-floor TITLE_FILE ARTIST ALBUM YEAR [--selectable]\n";
        return 2;
    }
    const std::string text = nowPlayingText(readTitle(argv[1]), argv[2], argv[3], argv[4]);
    // Selection turns the label into a text document; only a diagnostic run asks for it.
    const bool selectable = argc > 5 && std::string(argv[5]) == "--selectable";

    // Qt gets the same single argument as in the program, so it starts up the same way.
    int qtArgc = 1;
    char name[] = "rp-nowplaying";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);

    QWidget window;
    window.setWindowTitle("Radio Paradise Playing...");
    window.resize(300, 400);

    QLabel* nowPlaying = makePlainLabel(text);
    if (selectable)
        nowPlaying->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QLabel* clock = makePlainLabel(clockNow());

    auto* quit = new QPushButton("quit");
    QObject::connect(quit, &QPushButton::clicked, &app, &QApplication::quit);

    auto* box = new QVBoxLayout(&window);
    box->addWidget(nowPlaying);
    box->addWidget(clock);
    box->addWidget(quit);
    box->addStretch();

    window.show();
    app.exec();

    std::cout << "GUI app exited" << std::endl;
    return 0;
}
