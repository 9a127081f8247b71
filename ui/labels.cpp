#include "ui/labels.h"

#include <QLabel>

std::string nowPlayingText(const Record& record)
{
    return "Now playing on RP:\n\n"
           "Title:   " + record.Title + "\n"
           "Artist:  " + record.Artist + "\n"
           "Album:   " + record.Album + "\n"
           "Year:    " + record.Year + "\n";
}

QLabel* makePlainLabel(const std::string& text)
{
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text));
    return label;
}

QLabel* makeNowPlayingLabel(const Record& record)
{
    QLabel* label = makePlainLabel(nowPlayingText(record));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}
