// SPDX-License-Identifier: MIT
// The labels and the clock as the program's own functions build them, in this process.

#include "nowplaying/record.h"
#include "ui/clock.h"
#include "ui/labels.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QRawFont>
#include <QTextLayout>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

// The now-playing label as the program makes and fills it.
QLabel* nowPlayingLabel(const Record& record)
{
    QLabel* label = makeNowPlayingLabel();
    showNowPlaying(*label, record);
    return label;
}

struct LabelCase {
    const char* name;
    Record record;
    const char* text;
};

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

void PrintTo(const LabelCase& c, std::ostream* out)
{
    *out << c.name;
}

class NowPlayingLabel : public testing::TestWithParam<LabelCase> { };

// The label turns selectable when the mouse first comes over it.
void hover(QLabel& label)
{
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(&label, &enter);
}

TEST_P(NowPlayingLabel, ShowsTheRecordLiterallyAndSelectably)
{
    const LabelCase& c = GetParam();
    EXPECT_EQ(nowPlayingText(c.record), c.text);

    const std::unique_ptr<QLabel> label(nowPlayingLabel(c.record));
    EXPECT_EQ(label->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(label->wordWrap());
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
    hover(*selectable);
    ASSERT_EQ(selectable->textInteractionFlags(), Qt::TextSelectableByMouse);
    ASSERT_EQ(selectable->sizeHint(), plain->sizeHint());
    ASSERT_EQ(selectable->minimumSizeHint(), plain->minimumSizeHint());
    selectable->resize(selectable->sizeHint());
    plain->resize(plain->sizeHint());
    const QImage a = selectable->grab().toImage();
    const QImage b = plain->grab().toImage();
    ASSERT_FALSE(a.isNull());
    EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Records, NowPlayingLabel, testing::ValuesIn(labelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NowPlayingLabelText, LineFeedInTitleAddsALine)
{
    const std::unique_ptr<QLabel> one(nowPlayingLabel(makeRecord("One", "A", "B", "C")));
    const std::unique_ptr<QLabel> two(nowPlayingLabel(makeRecord("One\nTwo", "A", "B", "C")));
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
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const auto runs = layout.glyphRuns();
        ASSERT_FALSE(runs.isEmpty());
        bool hinted = false;
        for (const QGlyphRun& run : runs) {
            for (quint32 glyph : run.glyphIndexes())
                EXPECT_NE(glyph, 0u) << "missing glyph in " << run.rawFont().familyName().toStdString();
            hinted = hinted || run.rawFont().familyName().contains(QString::fromUtf8(s.fontHint));
        }
        EXPECT_TRUE(hinted) << "no font with \"" << s.fontHint << "\" in its name drew it";
    }
}

std::tm at(int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 11;
    t.tm_mday = 20;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(ClockText, TwelveHourClockWithoutMarker)
{
    struct Case {
        std::tm time;
        const char* text;
    };
    const Case cases[] = {
        {at(0, 0, 5), "Time: 12:00:05"},   {at(13, 7, 9), "Time: 01:07:09"},   {at(1, 7, 9), "Time: 01:07:09"},
        {at(12, 30, 0), "Time: 12:30:00"}, {at(23, 59, 59), "Time: 11:59:59"}, {at(11, 0, 0), "Time: 11:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clockText(c.time), c.text) << c.time.tm_hour << ":" << c.time.tm_min << ":" << c.time.tm_sec;
}

class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// The label shows the wall-clock time of the local zone, whatever second it is read in.
TEST(UpdateTime, ShowsTheLocalTimeNow)
{
    struct Case {
        const char* zone;
        int offsetSeconds;  // east of UTC
    };
    const Case cases[] = {{"UTC0", 0}, {"XST-5:30", 5 * 3600 + 1800}, {"YST+11", -11 * 3600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const ZoneGuard zone(c.zone);
        QLabel label;
        const std::time_t before = std::time(nullptr);
        updateTime(label);
        const std::time_t after = std::time(nullptr);
        bool matched = false;
        for (std::time_t t = before; t <= after && !matched; ++t) {
            const std::time_t shifted = t + c.offsetSeconds;
            std::tm utc{};
            gmtime_r(&shifted, &utc);
            matched = label.text() == QString::fromStdString(clockText(utc));
        }
        EXPECT_TRUE(matched) << label.text().toStdString();
    }
}

// Spins the event loop until the predicate holds or the time is up.
template <typename Predicate>
bool spinUntil(Predicate done, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

TEST(Clock, FirstTickAfterOneSecondThenEverySecond)
{
    const ZoneGuard zone("UTC0");
    QLabel label;
    label.setText("marker");
    std::jthread task = startClock(label);

    // Nothing before the first second is up.
    spinUntil([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(label.text(), "marker");

    ASSERT_TRUE(spinUntil([&] { return label.text() != "marker"; }, std::chrono::seconds(5)));
    EXPECT_TRUE(label.text().startsWith("Time: ")) << label.text().toStdString();

    // It keeps going: a later tick shows a later second.
    const QString first = label.text();
    EXPECT_TRUE(spinUntil([&] { return label.text() != first; }, std::chrono::seconds(5)));

    // Stopping while an update may still be queued leaves the label intact.
    task = {};
    QApplication::processEvents();
    EXPECT_TRUE(label.text().startsWith("Time: "));
}

}  // namespace

int main(int argc, char** argv)
{
    // No display needed for widgets drawn into images.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qtArgc = 1;
    char name[] = "labels_test";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
