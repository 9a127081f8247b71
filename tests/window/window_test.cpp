// SPDX-License-Identifier: MIT
// The real program against a stand-in station, in a real X window on an Xvfb of each
// test's own. What is checked is what a user would see: the window, its pixels, the
// selection, the output and the exit status.

#include "tests/window/real_window.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// ---- the window

TEST_F(RealWindow, TitleSizeAndContentInOrder)
{
    serve({.answer = fullAnswer});
    watch();
    Launched run = launch();
    const Mapped window = waitForWindow(run);
    ASSERT_FALSE(window.window.empty());

    const FinishedProcess props = x({XPROP_PROGRAM, "-id", window.window, "WM_NAME", "_NET_WM_NAME"});
    EXPECT_NE(props.stdoutText.find("WM_NAME(STRING) = \"" + title + "\""), std::string::npos) << props.stdoutText;
    EXPECT_NE(props.stdoutText.find("_NET_WM_NAME(UTF8_STRING) = \"" + title + "\""), std::string::npos)
        << props.stdoutText;
    const FinishedProcess info = x({XWININFO_PROGRAM, "-id", window.window});
    EXPECT_EQ(intField(info.stdoutText, "Width:"), 300) << info.stdoutText;
    EXPECT_EQ(intField(info.stdoutText, "Height:"), 400) << info.stdoutText;

    const std::time_t before = std::time(nullptr);
    const QImage image = firstDrawn(window.window, "window");
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(image.size(), QSize(300, 400));
    const QRgb bg = background(image);

    // The now-playing label at the top left, as the program's label function draws it.
    const QImage label = renderNowPlaying(fullFields);
    const auto labelAt = pixels::find(image, label, QRect(0, 0, 60, 60));
    ASSERT_TRUE(labelAt) << "now-playing label not found in " << (dir() / "window.png");
    const int labelBottom = labelAt->y() + label.height();

    // Below it, the clock, at the same left edge.
    const auto clock = findClock(image, before - 1, after + 1, QRect(0, labelBottom, 300, 120));
    ASSERT_TRUE(clock) << "clock label not found below the now-playing label";
    EXPECT_EQ(clock->left(), labelAt->x());

    // Below that, the button: a framed face as wide as the labels' column, "quit" in its middle.
    const QRect belowClock(0, clock->bottom() + 1, 300, 400 - clock->bottom() - 1);
    const QRect button = pixels::inkBounds(image, belowClock, bg);
    ASSERT_FALSE(button.isEmpty()) << "nothing below the clock";
    EXPECT_EQ(button.left(), labelAt->x()) << "button " << button.x() << "," << button.y();
    EXPECT_EQ(button.right(), 299 - labelAt->x());
    EXPECT_GE(button.height(), 18);
    EXPECT_LE(button.height(), 50);
    EXPECT_LT(button.top() - clock->bottom(), 20);
    // Its frame runs unbroken along the top edge.
    EXPECT_EQ(pixels::inkRows(image, QRect(button.left() + 3, button.top(), button.width() - 6, 1), bg), 1);
    for (int x = button.left() + 3; x < button.right() - 3; ++x)
        ASSERT_NE(image.pixel(x, button.top()) & 0xffffff, bg & 0xffffff) << "gap in the frame at " << x;
    const QRect text = pixels::darkBounds(image, button.adjusted(4, 4, -4, -4));
    ASSERT_FALSE(text.isEmpty()) << "no caption on the button";
    EXPECT_LE(std::abs(text.center().x() - button.center().x()), 3);
    EXPECT_LE(std::abs(text.center().y() - button.center().y()), 3);
    EXPECT_LT(text.width(), 40) << "caption wider than \"quit\"";

    // The space left over stays empty, below the button.
    EXPECT_EQ(pixels::inkRows(image, QRect(0, button.bottom() + 1, 300, 400 - button.bottom() - 1), bg), 0);

    closeWindow(window.window);
    EXPECT_EQ(finish(run).stdoutText, bothLines);
}

// The window's icon from the icon theme, so that a window manager that does not look for the
// desktop entry's shows it; with no such icon in the theme, none is set.
class WindowIcon : public RealWindow, public testing::WithParamInterface<bool> { };

TEST_P(WindowIcon, FromTheIconTheme)
{
    const bool installed = GetParam();
    const fs::path theme = dir() / "share/icons/hicolor";
    fs::create_directories(theme / "48x48/apps");
    writeFile(theme / "index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Threshold\n");
    if (installed)
        fs::copy_file(fs::path(DATA_ICONS) / "rp-nowplaying-48.png", theme / "48x48/apps/rp-nowplaying.png");
    alsoSet({{"XDG_DATA_DIRS", (dir() / "share").string()}});
    serve({.answer = fullAnswer});
    watch();
    Launched run = launch();
    const Mapped window = waitForWindow(run);
    ASSERT_FALSE(window.window.empty());

    // It comes once the window is first drawn.
    firstDrawn(window.window, "window");
    std::string icon;
    const bool set = waitFor(
        [&] {
            icon = x({XPROP_PROGRAM, "-id", window.window, "_NET_WM_ICON"}).stdoutText;
            return icon.find("Icon (48 x 48)") != std::string::npos;
        },
        installed ? 30s : 1s);
    EXPECT_EQ(set, installed) << icon.substr(0, 200);
    closeWindow(window.window);
    EXPECT_EQ(finish(run).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowIcon, testing::Bool(),
                         [](const auto& info) { return info.param ? "Installed" : "NotInstalled"; });

// ---- the desktop's theme

// Breeze Dark's colours, as Plasma writes the chosen colour scheme into kdeglobals.
const char* const breezeDark = "[General]\nColorScheme=BreezeDark\n"
                               "[Colors:Window]\nBackgroundNormal=35,38,39\nForegroundNormal=239,240,241\n"
                               "[Colors:Button]\nBackgroundNormal=49,54,59\nForegroundNormal=239,240,241\n"
                               "[Colors:View]\nBackgroundNormal=27,30,32\nForegroundNormal=239,240,241\n";

struct ThemeCase {
    const char* name;
    Environment session;   // what the desktop's session sets
    const char* settings;  // the desktop's settings file, under the home
    const char* text;
    bool dark;
};

// GTK reads its settings file when no settings daemon runs, as here; Qt reads GTK's through
// qt6-gtk-platformtheme on GNOME, and kdeglobals itself on Plasma 5.
const ThemeCase themeCases[] = {
    {"GnomePrefersDark",
     {{"XDG_CURRENT_DESKTOP", "GNOME"}},
     ".config/gtk-3.0/settings.ini",
     "[Settings]\ngtk-application-prefer-dark-theme=1\n",
     true},
    {"GnomePrefersLight",
     {{"XDG_CURRENT_DESKTOP", "GNOME"}},
     ".config/gtk-3.0/settings.ini",
     "[Settings]\ngtk-application-prefer-dark-theme=0\n",
     false},
    {"GnomeDarkTheme",
     {{"XDG_CURRENT_DESKTOP", "GNOME"}},
     ".config/gtk-3.0/settings.ini",
     "[Settings]\ngtk-theme-name=Adwaita-dark\n",
     true},
    {"PlasmaBreezeDark",
     {{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "5"}, {"KDE_FULL_SESSION", "true"}},
     ".config/kdeglobals",
     breezeDark,
     true},
};

void PrintTo(const ThemeCase& c, std::ostream* out)
{
    *out << c.name;
}

class DesktopTheme : public RealWindow, public testing::WithParamInterface<ThemeCase> { };

TEST_P(DesktopTheme, WindowIsDarkOrLightAsTheDesktopPrefers)
{
    const ThemeCase& c = GetParam();
    const fs::path home = dir() / "home";
    fs::create_directories((home / c.settings).parent_path());
    writeFile(home / c.settings, c.text);
    alsoSet(c.session);
    alsoSet({{"HOME", home.string()},
             // Full stacks, so that the suppressions see the libraries.
             {"LSAN_OPTIONS", "suppressions=" GTK_LEAKS ":fast_unwind_on_malloc=0"}});
    serve({.answer = fullAnswer});
    watch();
    Launched run = launch();
    const Mapped window = waitForWindow(run);
    ASSERT_FALSE(window.window.empty());
    const QImage image = firstDrawn(window.window, "window");
    const QRgb bg = background(image);
    const int ground = qGray(bg);

    // The now-playing label's text: of its pixels, the one farthest from the background.
    const QRect label = pixels::inkBounds(image, QRect(0, 0, 300, 120), bg);
    ASSERT_FALSE(label.isEmpty()) << "no text at the top of " << (dir() / "window.png");
    int text = ground;
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x)
            if (std::abs(qGray(image.pixel(x, y)) - ground) > std::abs(text - ground))
                text = qGray(image.pixel(x, y));
    std::printf("background %d, text %d of 255\n", ground, text);

    if (c.dark) {
        EXPECT_LT(ground, 100) << "the background is not dark; see " << (dir() / "window.png");
        EXPECT_GT(text, 180) << "the text is not light";
    } else {
        EXPECT_GT(ground, 180) << "the background is not light; see " << (dir() / "window.png");
        EXPECT_LT(text, 80) << "the text is not dark";
    }

    closeWindow(window.window);
    EXPECT_EQ(finish(run).stdoutText, bothLines);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopTheme, testing::ValuesIn(themeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the now-playing label

struct LabelCase {
    const char* name;
    const char* answer;
    Fields fields;
    int textLines;  // lines holding ink; 0 where glyphs of different fonts may touch
};

const LabelCase labelCases[] = {
    {"Full", fullAnswer, fullFields, 5},
    {"EmptyObject", "{}", {}, 5},
    {"TitleWithLineFeed",
     R"({"title": "Teardrop\nLive at the BBC", "artist": "Massive Attack"})",
     {"Teardrop\nLive at the BBC", "Massive Attack", "", ""},
     6},
    {"NonAscii",
     R"({"title": "Café Ñandú", "artist": "坂本龍一", "album": "\ud83c\udf4e Sessions", "year": "1999"})",
     {"Café Ñandú", "坂本龍一", "🍎 Sessions", "1999"},
     0},
    {"MarkupLike",
     R"({"title": "<b>x</b>", "artist": "Tom &amp; Jerry", "album": "<i>Live</i>", "year": "&lt;"})",
     {"<b>x</b>", "Tom &amp; Jerry", "<i>Live</i>", "&lt;"},
     5},
};

void PrintTo(const LabelCase& c, std::ostream* out)
{
    *out << c.name;
}

class NowPlaying : public RealWindow, public testing::WithParamInterface<LabelCase> { };

TEST_P(NowPlaying, DrawnAsPlainText)
{
    const LabelCase& c = GetParam();
    serve({.answer = c.answer});
    watch();
    Launched run = launch();
    const Mapped window = waitForWindow(run);
    ASSERT_FALSE(window.window.empty());
    const QImage image = firstDrawn(window.window, "window");

    // Exactly the text expected here, drawn as a plain label: not the program's formatting.
    const QImage label = render({"plain", nowPlaying(c.fields)}, "expected");
    const auto at = pixels::find(image, label, QRect(0, 0, 60, 60));
    ASSERT_TRUE(at) << "the window does not show " << nowPlaying(c.fields) << "see " << (dir() / "window.png");
    const QRect area(*at, label.size());
    if (c.textLines > 0) {
        EXPECT_EQ(pixels::inkBands(image, area, background(image)), c.textLines);
    }

    // Taken as markup the same text would look different, and that is not what is shown.
    const QImage rich = renderNowPlaying(c.fields, "rich");
    EXPECT_FALSE(pixels::find(image, rich, QRect(0, 0, 60, 60)));
    if (std::string(c.name) == "NonAscii") {
        EXPECT_GT(pixels::colourfulPixels(image, area), 20) << "the emoji is not drawn in colour";
    }

    closeWindow(window.window);
    EXPECT_EQ(finish(run).stdoutText, bothLines);
}

INSTANTIATE_TEST_SUITE_P(Answers, NowPlaying, testing::ValuesIn(labelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealWindow, NowPlayingTextCanBeSelectedAndCopied)
{
    // xdotool returns once it has sent the events, and the program claims a selection only
    // once it has handled them: ask again for a while until the expected text comes.
    const auto readSelection = [this](const std::string& which, const std::string& expected) {
        FinishedProcess read = x({XCLIP_PROGRAM, "-o", "-selection", which});
        for (int attempt = 0; attempt < 50 && (read.status != 0 || read.stdoutText != expected); ++attempt) {
            std::this_thread::sleep_for(100ms);
            read = x({XCLIP_PROGRAM, "-o", "-selection", which});
        }
        return read;
    };

    serve({.answer = fullAnswer});
    watch();
    Launched run = launch();
    const Mapped window = waitForWindow(run);
    ASSERT_FALSE(window.window.empty());
    const QImage image = firstDrawn(window.window, "window");
    const QImage label = renderNowPlaying(fullFields);
    const auto at = pixels::find(image, label, QRect(0, 0, 60, 60));
    ASSERT_TRUE(at);

    // Press just inside the label's top left corner, drag to its bottom right one, release.
    const QRect area(*at, label.size());
    const auto point = [](QPoint p) { return std::vector<std::string>{std::to_string(p.x()), std::to_string(p.y())}; };
    std::vector<std::string> drag = {XDOTOOL_PROGRAM, "mousemove", "--window", window.window};
    const auto append = [&drag](std::vector<std::string> more) { drag.insert(drag.end(), more.begin(), more.end()); };
    append(point(area.topLeft() + QPoint(1, 2)));
    append({"mousedown", "1", "sleep", "0.1"});
    for (QPoint p : {area.center(), area.bottomRight() - QPoint(1, 1)}) {
        append({"mousemove", "--window", window.window});
        append(point(p));
        append({"sleep", "0.1"});
    }
    append({"mouseup", "1"});
    const FinishedProcess dragged = x(drag);
    ASSERT_EQ(dragged.status, 0) << dragged.stderrText;

    // The whole text, down to the empty line after the final line feed.
    const FinishedProcess primary = readSelection("primary", nowPlaying(fullFields));
    EXPECT_EQ(primary.status, 0) << primary.stderrText;
    EXPECT_EQ(primary.stdoutText, nowPlaying(fullFields));

    const QImage selected = shot(window.window, "selected");
    EXPECT_FALSE(pixels::find(selected, label, QRect(0, 0, 60, 60))) << "the selection is not shown";

    // The keyboard's copy puts the same on the clipboard.
    const FinishedProcess copied =
        x({XDOTOOL_PROGRAM, "windowfocus", "--sync", window.window, "key", "--clearmodifiers", "ctrl+c"});
    ASSERT_EQ(copied.status, 0) << copied.stderrText;
    const FinishedProcess clipboard = readSelection("clipboard", primary.stdoutText);
    EXPECT_EQ(clipboard.status, 0) << clipboard.stderrText;
    EXPECT_EQ(clipboard.stdoutText, primary.stdoutText);

    closeWindow(window.window);
    EXPECT_EQ(finish(run).stdoutText, bothLines);
}

// ---- the clock

TEST_F(RealWindow, ClockShowsTheTimeFromTheFirstFrameAndTicks)
{
    serve({.answer = fullAnswer});
    watch();
    Launched run = launch();
    const Mapped window = waitForWindow(run);
    ASSERT_FALSE(window.window.empty());

    std::time_t before = std::time(nullptr);
    const QImage first = firstDrawn(window.window, "first");
    std::time_t after = std::time(nullptr);
    const auto clock = findClock(first, before - 1, after, first.rect());
    ASSERT_TRUE(clock) << "the first frame has no clock showing the time; see " << (dir() / "first.png");

    std::this_thread::sleep_for(1500ms);
    before = std::time(nullptr);
    const QImage later = shot(window.window, "later");
    after = std::time(nullptr);
    EXPECT_NE(first.copy(*clock), later.copy(*clock)) << "the clock did not change";
    EXPECT_TRUE(findClock(later, before - 1, after, QRect(clock->topLeft() - QPoint(2, 2), QSize(5, 5))))
        << "the clock does not show the time now; see " << (dir() / "later.png");

    // Nothing but the clock changed.
    const QRect labelArea(0, 0, 300, clock->top());
    EXPECT_EQ(first.copy(labelArea), later.copy(labelArea));

    closeWindow(window.window);
    EXPECT_EQ(finish(run).stdoutText, bothLines);
}

}  // namespace
