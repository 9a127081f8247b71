// SPDX-License-Identifier: MIT
// The real program against a stand-in station, in a real X window on an Xvfb of each
// test's own. What is checked is what a user would see: the window, its pixels, the
// selection, the output and the exit status.

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/session.h"
#include "tests/window/pixels.h"
#include "ui/clock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string title = "Radio Paradise Playing...";
const std::string bothLines = "Starting on GUI\nGUI app exited\n";

const char* const fullAnswer = R"({"time": 1734712345, "artist": "Massive Attack", "title": "Teardrop",
    "album": "Mezzanine", "year": "1998", "cover": "https://img.radioparadise.com/covers/l/B000002UJQ.jpg"})";

struct Fields {
    std::string title, artist, album, year;
};
const Fields fullFields{"Teardrop", "Massive Attack", "Mezzanine", "1998"};

std::string nowPlaying(const Fields& f)
{
    return "Now playing on RP:\n\nTitle:   " + f.title + "\nArtist:  " + f.artist + "\nAlbum:   " + f.album
        + "\nYear:    " + f.year + "\n";
}

std::string lastLine(const std::string& text)
{
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.pop_back();
    const auto cut = trimmed.rfind('\n');
    return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

std::string clockTextAt(std::time_t t)
{
    std::tm utc{};
    gmtime_r(&t, &utc);
    return clockText(utc);
}

long long steadyMs(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct Mapped {
    long long atMs = 0;  // CLOCK_MONOTONIC, as steady_clock
    std::string window;
    std::string title;  // as it was when the window mapped
};

struct Launched {
    BackgroundProcess process;
    Clock::time_point started;
    fs::path stderrPath;
};

class RealWindow : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = runDir(RUNS_DIR);
        runtimeDir_ = makeRuntimeDir(dir_);
        x_.emplace(dir_, 800, 600);
    }

    const fs::path& dir() const { return dir_; }
    const std::string& display() const { return x_->display(); }

    // What a desktop session gives every program on this display.
    Environment desktop() const
    {
        return {{"DISPLAY", display()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"XDG_RUNTIME_DIR", runtimeDir_.string()},
                {"LC_ALL", "C.UTF-8"},
                {"TZ", "UTC0"}};
    }

    // The station, and the proxy that leads the program to it.
    void serve(const StationSetup& setup)
    {
        station_.emplace(dir_, setup);
        reach_ = station_->environment();
    }

    // A proxy with nothing behind it.
    void proxyToNothing()
    {
        proxy_.emplace(dir_, freeLoopbackPort());
        reach_ = proxy_->environment();
    }

    // Not even a proxy.
    void noProxy() { reach_ = throughProxy(freeLoopbackPort()); }

    // Watches for windows mapping, from before the program starts; closes the program's
    // window closeAfterMs after it maps, when given.
    void watch(std::optional<int> closeAfterMs = std::nullopt)
    {
        std::vector<std::string> argv = {X_HELPER, "watch", title};
        if (closeAfterMs)
            argv.push_back(std::to_string(*closeAfterMs));
        watcher_ = startProcess(
            {.argv = argv, .setEnv = {{"DISPLAY", display()}}, .stderrPath = (dir_ / "watcher.err").string()});
        ASSERT_EQ(readLine(watcher_, 30s), "ready");
    }

    // More of the desktop session than desktop() gives, such as its name and a home.
    void alsoSet(const Environment& session) { session_.insert(session_.end(), session.begin(), session.end()); }

    // The program as a desktop starts it; with one of its standard streams closed, when given,
    // as some launchers and service managers leave them.
    Launched launch(std::optional<int> closedStream = std::nullopt)
    {
        static int count = 0;
        Launched run;
        run.stderrPath = dir_ / ("program." + std::to_string(++count) + ".err");
        Environment environment = desktop();
        environment.insert(environment.end(), reach_.begin(), reach_.end());
        environment.insert(environment.end(), session_.begin(), session_.end());
        run.started = Clock::now();
        if (closedStream) {
            Command command = isolated(
                {"/bin/sh", "-c", "exec \"$0\" " + std::to_string(*closedStream) + ">&-", RP_PROGRAM}, environment);
            command.stderrPath = run.stderrPath.string();
            run.process = startProcess(command);
        } else {
            run.process = startProgram(RP_PROGRAM, environment, run.stderrPath);
        }
        return run;
    }

    // The next window that maps, as the watcher saw it.
    std::optional<Mapped> nextMap(Clock::duration limit)
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const auto line = readLine(watcher_, std::max(left, 1ms));
            if (!line)
                break;
            std::istringstream words(*line);
            std::string kind;
            Mapped mapped;
            words >> kind >> mapped.atMs >> mapped.window;
            std::getline(words >> std::ws, mapped.title);
            if (kind == "map")
                return mapped;
        }
        return std::nullopt;
    }

    // The program's window, once it maps.
    Mapped waitForWindow(Launched& run, Clock::duration limit = 60s)
    {
        for (;;) {
            auto mapped = nextMap(limit);
            if (!mapped) {
                ADD_FAILURE() << "no window mapped; program stderr:\n" << readFile(run.stderrPath);
                return {};
            }
            if (mapped->title == title)
                return *mapped;
        }
    }

    std::optional<std::string> watcherLine(Clock::duration limit)
    {
        return readLine(watcher_, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }

    // The program's end: its status, its stdout, and its stderr from the file.
    FinishedProcess finish(Launched& run, Clock::duration limit = 60s)
    {
        FinishedProcess ended;
        const auto status = waitForExit(run.process, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        if (!status)
            stopProcess(run.process);
        ended.status = status.value_or(-1);
        ended.timedOut = !status;
        ended.stdoutText = run.process.unread;
        ended.stderrText = readFile(run.stderrPath);
        EXPECT_TRUE(status) << "the program did not end";
        EXPECT_EQ(ended.stderrText.find("WARNING: ThreadSanitizer"), std::string::npos) << ended.stderrText;
        EXPECT_NE(ended.status, 66) << ended.stderrText;
        return ended;
    }

    FinishedProcess x(std::vector<std::string> argv)
    {
        return runProcess({.argv = std::move(argv), .setEnv = {{"DISPLAY", display()}}}, 30s);
    }

    void closeWindow(const std::string& window)
    {
        const FinishedProcess closed = x({X_HELPER, "close", window});
        ASSERT_EQ(closed.status, 0) << closed.stderrText;
    }

    void click(const std::string& window, QPoint at)
    {
        // No --sync: it waits for the pointer to move, forever when it is there already.
        const FinishedProcess clicked = x({XDOTOOL_PROGRAM, "mousemove", "--window", window, std::to_string(at.x()),
                                           std::to_string(at.y()), "click", "1"});
        ASSERT_EQ(clicked.status, 0) << clicked.stderrText;
    }

    // The keys pressed as on a keyboard, into the window once it has the focus.
    void press(const std::string& window, const std::string& keys)
    {
        const FinishedProcess pressed =
            x({XDOTOOL_PROGRAM, "windowfocus", "--sync", window, "key", "--clearmodifiers", keys});
        ASSERT_EQ(pressed.status, 0) << pressed.stderrText;
    }

    QImage shot(const std::string& window, const std::string& name)
    {
        return pixels::screenshot(display(), window, dir_ / (name + ".png"));
    }

    // The first screenshot in which the window has drawn anything.
    QImage firstDrawn(const std::string& window, const std::string& name)
    {
        const auto deadline = Clock::now() + 30s;
        int attempt = 0;
        while (Clock::now() < deadline) {
            QImage image = shot(window, name + "." + std::to_string(attempt++));
            if (!image.isNull() && pixels::inkRows(image, image.rect(), background(image)) > 0) {
                image.save(QString::fromStdString((dir_ / (name + ".png")).string()));
                return image;
            }
        }
        ADD_FAILURE() << "the window never drew anything";
        return {};
    }

    // Empty space below the button: the window's own colour.
    static QRgb background(const QImage& image) { return image.pixel(image.width() - 2, image.height() - 2); }

    // A point inside the quit button: it is the last thing drawn from the top.
    static QPoint quitButton(const QImage& image)
    {
        const QRect all = pixels::inkBounds(image, image.rect(), background(image));
        return QPoint(150, all.bottom() - 10);
    }

    QImage render(std::vector<std::string> args, const std::string& name)
    {
        const fs::path file = dir_ / ("reference." + name + ".png");
        std::vector<std::string> argv = {RENDER_LABEL, file.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const FinishedProcess drawn = runProcess(isolated(argv, desktop()), 60s);
        EXPECT_EQ(drawn.status, 0) << drawn.stderrText;
        return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
    }

    QImage renderNowPlaying(const Fields& f, const std::string& mode = "nowplaying")
    {
        return render({mode, f.title, f.artist, f.album, f.year}, mode);
    }

    // Where the clock label stands, if it shows one of the given seconds.
    std::optional<QRect> findClock(const QImage& image, std::time_t from, std::time_t to, const QRect& area)
    {
        for (std::time_t t = from; t <= to; ++t) {
            const QImage reference = render({"plain", clockTextAt(t)}, "clock." + std::to_string(t));
            if (const auto at = pixels::find(image, reference, area))
                return QRect(*at, reference.size());
        }
        return std::nullopt;
    }

private:
    fs::path dir_;
    fs::path runtimeDir_;
    std::optional<Xvfb> x_;
    std::optional<StationBehindProxy> station_;
    std::optional<ConnectProxy> proxy_;
    Environment reach_;    // how the program reaches the station, or fails to
    Environment session_;  // what alsoSet added
    BackgroundProcess watcher_;
};

int intField(const std::string& text, const std::string& key)
{
    const std::regex field(key + R"(\s*(-?\d+))");
    std::smatch match;
    return std::regex_search(text, match, field) ? std::stoi(match[1]) : -1;
}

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

// ---- ending

enum class Way {
    QuitButton,    // clicked with the pointer
    WindowClosed,  // WM_DELETE_WINDOW, as a title bar's close button sends it
    CtrlQ,         // pressed on the keyboard
};

struct EndCase {
    std::string name;
    Way way;
    int afterMapMs;  // -1: once the window has drawn
};

void PrintTo(const EndCase& c, std::ostream* out)
{
    *out << c.name;
}

// Each way at once after the map, soon after, around the first clock tick (a second after the
// clock started, just before the map), and once the window has drawn.
std::vector<EndCase> endCases()
{
    const std::pair<const char*, Way> ways[] = {
        {"QuitButton", Way::QuitButton}, {"WindowClosed", Way::WindowClosed}, {"CtrlQ", Way::CtrlQ}};
    std::vector<EndCase> cases;
    for (const auto& [name, way] : ways) {
        cases.push_back({std::string(name) + "AtOnce", way, 0});
        for (int ms : {20, 900, 950, 1000, 1050, 1100})
            cases.push_back({std::string(name) + "After" + std::to_string(ms) + "ms", way, ms});
        cases.push_back({std::string(name) + "OnceDrawn", way, -1});
    }
    return cases;
}

class Quit : public RealWindow, public testing::WithParamInterface<EndCase> { };

TEST_P(Quit, EndsInOrder)
{
    const EndCase& c = GetParam();
    const bool timed = c.afterMapMs >= 0;
    serve({.answer = fullAnswer});
    // The watcher closes the window itself, on the dot.
    watch(c.way == Way::WindowClosed && timed ? std::optional(c.afterMapMs) : std::nullopt);

    // A window just mapped may not have drawn its button yet: a run of its own shows where it is.
    QPoint button;
    if (c.way == Way::QuitButton && timed) {
        Launched finding = launch();
        const Mapped window = waitForWindow(finding);
        ASSERT_FALSE(window.window.empty());
        button = quitButton(firstDrawn(window.window, "button"));
        closeWindow(window.window);
        EXPECT_EQ(finish(finding).stdoutText, bothLines);
    }

    Launched run = launch();
    const Mapped window = waitForWindow(run);
    ASSERT_FALSE(window.window.empty());
    if (timed)
        std::this_thread::sleep_until(Clock::time_point(std::chrono::milliseconds(window.atMs + c.afterMapMs)));
    else if (c.way == Way::QuitButton)
        button = quitButton(firstDrawn(window.window, "window"));
    else
        firstDrawn(window.window, "window");

    switch (c.way) {
    case Way::QuitButton: click(window.window, button); break;
    case Way::WindowClosed:
        if (timed) {
            const auto closed = watcherLine(10s);
            ASSERT_TRUE(closed && closed->starts_with("close ")) << closed.value_or("nothing");
        } else {
            closeWindow(window.window);
        }
        break;
    case Way::CtrlQ: press(window.window, "ctrl+q"); break;
    }

    const FinishedProcess ended = finish(run, 30s);
    EXPECT_EQ(ended.status, 0) << ended.stderrText;
    EXPECT_EQ(ended.stdoutText, bothLines);
}

INSTANTIATE_TEST_SUITE_P(HowAndWhen, Quit, testing::ValuesIn(endCases()),
                         [](const auto& info) { return info.param.name; });

// ---- a failed fetch

struct FailureCase {
    const char* name;
    const char* path;  // answered at /api/now_playing; empty: no station behind the proxy, or no proxy
    bool proxy;
    const char* message;  // the fatal line after its date and time
};

const FailureCase failureCases[] = {
    {"ServiceUnavailable", "status/503", true, R"(status code error: 503 503 Service Unavailable)"},
    {"OwnReason", "reason/", true, R"(status code error: 503 503 Down For Maintenance, back at 9)"},
    {"NoStationBehindProxy", "", true, R"(Get "https://api\.radioparadise\.com/api/now_playing": .+)"},
    {"NoProxy", "", false, R"(Get "https://api\.radioparadise\.com/api/now_playing": .+)"},
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class FailedFetch : public RealWindow, public testing::WithParamInterface<FailureCase> { };

TEST_P(FailedFetch, NoWindowAndAFatalLine)
{
    const FailureCase& c = GetParam();
    if (*c.path != '\0')
        serve({.path = c.path});
    else if (c.proxy)
        proxyToNothing();
    else
        noProxy();
    watch();
    Launched run = launch();
    const FinishedProcess ended = finish(run);

    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.stdoutText, "Starting on GUI\n");
    const std::regex line(std::string(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )") + c.message);
    EXPECT_TRUE(std::regex_match(lastLine(ended.stderrText), line)) << ended.stderrText;
    EXPECT_EQ(ended.stderrText.back(), '\n');
    // The watcher saw every map since before the start; give it a moment to report late ones.
    EXPECT_EQ(watcherLine(300ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Answers, FailedFetch, testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- started with a standard stream closed

class ClosedAtStart : public RealWindow, public testing::WithParamInterface<int> { };

TEST_P(ClosedAtStart, ShowsTicksAndEndsCleanly)
{
    const int stream = GetParam();
    serve({.answer = fullAnswer});
    watch();
    // Qt's debug messages while the window runs: none may reach a descriptor of the program's.
    alsoSet({{"QT_LOGGING_RULES", "qt.qpa.*=true"}});
    Launched run = launch(stream);
    const Mapped window = waitForWindow(run);
    ASSERT_FALSE(window.window.empty());

    std::error_code error;
    const fs::path held = "/proc/" + std::to_string(run.process.pid) + "/fd/" + std::to_string(stream);
    EXPECT_EQ(fs::read_symlink(held, error), "/dev/null") << "descriptor " << stream << " is " << held;

    const QImage first = firstDrawn(window.window, "first");
    std::this_thread::sleep_for(1500ms);
    const QImage later = shot(window.window, "later");
    const QRect labelArea(0, 0, 300, 40);
    EXPECT_NE(first, later) << "the clock did not tick";
    EXPECT_EQ(first.copy(labelArea), later.copy(labelArea));

    closeWindow(window.window);
    const FinishedProcess ended = finish(run);
    EXPECT_EQ(ended.status, 0) << ended.stderrText;
    EXPECT_EQ(ended.stdoutText, stream == STDOUT_FILENO ? "" : bothLines);
}

std::string streamName(const testing::TestParamInfo<int>& info)
{
    const char* const names[] = {"Stdin", "Stdout", "Stderr"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedAtStart, testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO),
                         streamName);

TEST_F(RealWindow, FailedFetchWithStderrClosedStillExitsOne)
{
    proxyToNothing();
    watch();
    Launched run = launch(STDERR_FILENO);
    const FinishedProcess ended = finish(run);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.stdoutText, "Starting on GUI\n");
    EXPECT_EQ(watcherLine(300ms), std::nullopt) << "a window showed";
}

// ---- a slow answer

TEST_F(RealWindow, SlowAnswerDelaysTheWindow)
{
    serve({.answer = fullAnswer, .options = {"--delay", "2"}});
    watch();
    Launched run = launch();
    // The first window of all to map is the program's, once the answer is in.
    const auto window = nextMap(60s);
    ASSERT_TRUE(window) << readFile(run.stderrPath);
    EXPECT_EQ(window->title, title);
    EXPECT_GE(window->atMs - steadyMs(run.started), 2000) << "the window showed before the answer came";
    const QImage image = firstDrawn(window->window, "window");
    EXPECT_TRUE(pixels::find(image, renderNowPlaying(fullFields), QRect(0, 0, 60, 60)));

    closeWindow(window->window);
    const FinishedProcess ended = finish(run);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.stdoutText, bothLines);
}

// ---- orderly ends

TEST_F(RealWindow, TwoHundredRunsInARow)
{
    serve({.answer = fullAnswer});
    watch();
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        Launched run = launch();
        const Mapped window = waitForWindow(run);
        ASSERT_FALSE(window.window.empty());
        if (i % 2 == 0)
            closeWindow(window.window);
        else
            click(window.window, quitButton(firstDrawn(window.window, "window." + std::to_string(i))));
        const FinishedProcess ended = finish(run, 30s);
        ASSERT_EQ(ended.status, 0) << ended.stderrText;
        ASSERT_EQ(ended.stdoutText, bothLines);
    }
}

}  // namespace
