// SPDX-License-Identifier: MIT
// Draws one label the way the program builds it, on $DISPLAY, into a PNG, so that a test
// can look for exactly those pixels in a screenshot of the real window:
//
//   render_label OUT.png nowplaying TITLE ARTIST ALBUM YEAR   the now-playing label
//   render_label OUT.png rich TITLE ARTIST ALBUM YEAR         its text taken as markup
//   render_label OUT.png plain TEXT                           a plain label, as the clock's

#include "labels.h"

#include <QApplication>
#include <QLabel>
#include <QPixmap>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv)
{
    // Same as the program's: Qt is handed no arguments of ours.
    int qtArgc = 1;
    char name[] = "render_label";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);

    if (argc < 4) {
        std::fprintf(stderr, "usage: render_label OUT.png nowplaying|rich|plain TEXT...\n");
        return 2;
    }
    const char* mode = argv[2];
    std::unique_ptr<QLabel> label;
    if (std::strcmp(mode, "plain") == 0) {
        label.reset(makePlainLabel(argv[3]));
    } else if (argc == 7 && (std::strcmp(mode, "nowplaying") == 0 || std::strcmp(mode, "rich") == 0)) {
        Record record;
        record.Title = argv[3];
        record.Artist = argv[4];
        record.Album = argv[5];
        record.Year = argv[6];
        if (std::strcmp(mode, "nowplaying") == 0) {
            label.reset(makeNowPlayingLabel());
            showNowPlaying(*label, record);
        } else {
            label = std::make_unique<QLabel>();
            label->setTextFormat(Qt::RichText);
            label->setText(QString::fromStdString(nowPlayingText(record)));
        }
    } else {
        std::fprintf(stderr, "render_label: bad arguments\n");
        return 2;
    }
    label->resize(label->sizeHint());
    if (!label->grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "render_label: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
