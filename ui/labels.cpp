// SPDX-License-Identifier: MIT
// The window's labels: the now-playing text, shown literally and selectable.

#include "labels.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>

std::string nowPlayingText(const Record& record)
{
    // One line of the label to a line of code.
    // clang-format off
    return "Now playing on RP:\n\n"
           "Title:   " + record.Title + "\n"
           "Artist:  " + record.Artist + "\n"
           "Album:   " + record.Album + "\n"
           "Year:    " + record.Year + "\n";
    // clang-format on
}

namespace {

// Selection makes QLabel lay its text out as a text document, which takes seconds for a long
// title; so it is switched on when the mouse first comes over the label, before any press.
struct SelectOnHover : QObject {
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Enter || event->type() == QEvent::MouseButtonPress) {
            static_cast<QLabel*>(watched)->setTextInteractionFlags(Qt::TextSelectableByMouse);
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

}  // namespace

QLabel* makePlainLabel(const std::string& text)
{
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text));
    return label;
}

QLabel* makeNowPlayingLabel()
{
    QLabel* label = makePlainLabel({});
    label->installEventFilter(new SelectOnHover(label));
    // Measuring the captions loads and shapes the font now, while the answer is awaited,
    // rather than when the window is first shown.
    QFontMetrics(label->font()).boundingRect(QRect(), 0, QString::fromStdString(nowPlayingText({})));
    return label;
}

void showNowPlaying(QLabel& label, const Record& record)
{
    label.setText(QString::fromStdString(nowPlayingText(record)));
}
