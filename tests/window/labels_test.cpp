// SPDX-License-Identifier: MIT
// The labels and the clock as the program's own functions build them, in this process.

#include "clock.h"
#include "labels.h"
#include "record.h"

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

// The now-playing label as the program makes and fills it.
QLabel* nowPlayingLabel(const Record& record)
{
    // The caller owns the label: each test hands it to a unique_ptr at once.
    QLabel* label = makeNowPlayingLabel();
    showNowPlaying(*label, record);
    return label;
}

// One record and the whole text it must give, byte for byte in UTF-8. The name ends up in the
// test's name, so it has to be unique among the cases and hold only characters GoogleTest allows
// there.
struct LabelCase {
    const char* name;
    Record record;
    const char* text;
};

// Four strings of one type: arguments given in the wrong order still compile, and would show up
// only as a text mismatch.
Record makeRecord(std::string title, std::string artist, std::string album, std::string year)
{
    Record record;
    record.Title = std::move(title);
    record.Artist = std::move(artist);
    record.Album = std::move(album);
    record.Year = std::move(year);
    // Carried, never shown.
    record.Time = 1734731000;
    record.Cover = "https://img.example/cover.jpg";
    return record;
}

// Expected texts are written out in full, so a Time or Cover that slipped into the label would
// fail the comparison. A line feed in a title is kept as it is, with no indent on the line it
// starts, and tags and entities stay as typed.
const LabelCase labelCases[] = {
    {"Full", makeRecord("Teardrop", "Massive Attack", "Mezzanine", "1998"),
     "Now playing on RP:\n\nTitle:   Teardrop\nArtist:  Massive Attack\nAlbum:   Mezzanine\n"
     "Year:    1998\n"},
    {"Empty", Record{}, "Now playing on RP:\n\nTitle:   \nArtist:  \nAlbum:   \nYear:    \n"},
    {"TitleWithLineFeed", makeRecord("Part One\nPart Two", "A", "B", "2001"),
     "Now playing on RP:\n\nTitle:   Part One\nPart Two\nArtist:  A\nAlbum:   B\nYear:    2001\n"},
    {"NonAscii", makeRecord("Café Ñandú", "坂本龍一", "🎹 Piano", "1999"),
     "Now playing on RP:\n\nTitle:   Café Ñandú\nArtist:  坂本龍一\nAlbum:   🎹 Piano\n"
     "Year:    1999\n"},
    {"MarkupLike", makeRecord("<b>x</b>", "Tom &amp; Jerry", "<i>Live</i> & Loud", "<br>"),
     "Now playing on RP:\n\nTitle:   <b>x</b>\nArtist:  Tom &amp; Jerry\n"
     "Album:   <i>Live</i> & Loud\nYear:    <br>\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LabelCase; without it a failing case is printed as raw bytes.
void PrintTo(const LabelCase& c, std::ostream* out)
{
    *out << c.name;
}

class NowPlayingLabel : public testing::TestWithParam<LabelCase> { };

// The label turns selectable when the mouse first comes over it.
void hover(QLabel& label)
{
    // sendEvent delivers before it returns and does not take ownership, so the event can live on
    // the stack and the flags can be checked right after the call.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(&label, &enter);
}

TEST_P(NowPlayingLabel, ShowsTheRecordLiterallyAndSelectably)
{
    const LabelCase& c = GetParam();
    EXPECT_EQ(nowPlayingText(c.record), c.text);

    const std::unique_ptr<QLabel> label(nowPlayingLabel(c.record));
    EXPECT_EQ(label->text(), QString::fromUtf8(c.text));
    // text() gives back the string as it was set in either format, so only the format shows that
    // the tags of MarkupLike are not interpreted.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(label->wordWrap());
    // The mask drops the vertical bits, which this check leaves open.
    EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeading);
    hover(*label);
    EXPECT_EQ(label->textInteractionFlags(), Qt::TextSelectableByMouse);
    // Selecting is by mouse only: the label takes focus on a click, not by tabbing.
    EXPECT_EQ(label->focusPolicy(), Qt::ClickFocus);
}

// Being selectable must not change the look: same size, same pixels as a plain label.
TEST_P(NowPlayingLabel, LooksLikeAPlainLabel)
{
    const LabelCase& c = GetParam();
    const std::unique_ptr<QLabel> selectable(nowPlayingLabel(c.record));
    const std::unique_ptr<QLabel> plain(makePlainLabel(c.text));
    // Hovering comes before any measuring: until then the label is not selectable, and the
    // comparison would prove nothing.
    hover(*selectable);
    ASSERT_EQ(selectable->textInteractionFlags(), Qt::TextSelectableByMouse);
    ASSERT_EQ(selectable->sizeHint(), plain->sizeHint());
    ASSERT_EQ(selectable->minimumSizeHint(), plain->minimumSizeHint());
    // Neither label is in a layout that would size it. The hints were just found equal, so both
    // images get the same dimensions.
    selectable->resize(selectable->sizeHint());
    plain->resize(plain->sizeHint());
    const QImage a = selectable->grab().toImage();
    const QImage b = plain->grab().toImage();
    // Two null images compare equal, so without this check a failed grab of both would pass.
    ASSERT_FALSE(a.isNull());
    EXPECT_EQ(a, b);
}

// Five records through two tests make ten runs, named like
// Records/NowPlayingLabel.LooksLikeAPlainLabel/Full.
INSTANTIATE_TEST_SUITE_P(Records, NowPlayingLabel, testing::ValuesIn(labelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NowPlayingLabelText, LineFeedInTitleAddsALine)
{
    const std::unique_ptr<QLabel> one(nowPlayingLabel(makeRecord("One", "A", "B", "C")));
    const std::unique_ptr<QLabel> two(nowPlayingLabel(makeRecord("One\nTwo", "A", "B", "C")));
    // The texts differ by one line, eight against seven counting the empty last one, so margins
    // cancel out in the subtraction.
    const int lineHeight = one->fontMetrics().lineSpacing();
    EXPECT_EQ(two->sizeHint().height() - one->sizeHint().height(), lineHeight);
}

// Accents, CJK and emoji must come out as glyphs of a real font, not as boxes.
TEST(NowPlayingLabelText, NonAsciiHasGlyphs)
{
    struct Sample {
        const char* text;
        const char* fontHint;  // expected in the family name of the font that draws it
    };
    const Sample samples[] = {{"Café Ñandú", ""}, {"坂本龍一", "CJK"}, {"🎹🎵", "Emoji"}};
    const std::unique_ptr<QLabel> label(nowPlayingLabel(Record{}));
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.text);
        QTextLayout layout(QString::fromUtf8(s.text), label->font());
        // Glyph runs can be had only after a line was created between beginLayout and endLayout.
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const auto runs = layout.glyphRuns();
        ASSERT_FALSE(runs.isEmpty());
        bool hinted = false;
        // Font fallback can split a text into several runs, each with its own font. One run in the
        // hinted family is enough, but no run may lack a glyph.
        for (const QGlyphRun& run : runs) {
            // Index 0 is the font's missing-glyph entry, usually drawn as a box.
            for (quint32 glyph : run.glyphIndexes())
                EXPECT_NE(glyph, 0u) << "missing glyph in " << run.rawFont().familyName().toStdString();
            hinted = hinted || run.rawFont().familyName().contains(QString::fromUtf8(s.fontHint));
        }
        EXPECT_TRUE(hinted) << "no font with \"" << s.fontHint << "\" in its name drew it";
    }
}

}  // namespace
