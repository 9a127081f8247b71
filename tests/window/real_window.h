// SPDX-License-Identifier: MIT
// The tests' view of the real program in a real X window: a stand-in station behind a proxy,
// an Xvfb of the test's own with a stand-in window manager, and what a user would see of it.
#pragma once

#include "clock.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/session.h"
#include "tests/window/pixels.h"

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

const std::string title = "Radio Paradise Playing...";
const std::string bothLines = "Starting on GUI\nGUI app exited\n";

const char* const fullAnswer = R"({"time": 1734712345, "artist": "Massive Attack", "title": "Teardrop",
    "album": "Mezzanine", "year": "1998", "cover": "https://img.radioparadise.com/covers/l/B000002UJQ.jpg"})";

struct Fields {
    std::string title, artist, album, year;
};
const Fields fullFields{"Teardrop", "Massive Attack", "Mezzanine", "1998"};

inline std::string nowPlaying(const Fields& f)
{
    return "Now playing on RP:\n\nTitle:   " + f.title + "\nArtist:  " + f.artist + "\nAlbum:   " + f.album
        + "\nYear:    " + f.year + "\n";
}

inline std::string lastLine(const std::string& text)
{
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.pop_back();
    const auto cut = trimmed.rfind('\n');
    return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

inline std::string clockTextAt(std::time_t t)
{
    std::tm utc{};
    gmtime_r(&t, &utc);
    return clockText(utc);
}

inline long long steadyMs(Clock::time_point t)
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
    Launched launch(std::optional<int> closedStream = std::nullopt, const std::vector<std::string>& prefix = {})
    {
        static int count = 0;
        Launched run;
        run.stderrPath = dir_ / ("program." + std::to_string(++count) + ".err");
        Environment environment = desktop();
        environment.insert(environment.end(), reach_.begin(), reach_.end());
        environment.insert(environment.end(), session_.begin(), session_.end());
        run.started = Clock::now();
        if (closedStream) {
            std::vector<std::string> argv = prefix;
            argv.insert(argv.end(),
                        {"/bin/sh", "-c", "exec \"$0\" " + std::to_string(*closedStream) + ">&-", RP_PROGRAM});
            Command command = isolated(argv, environment);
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

inline int intField(const std::string& text, const std::string& key)
{
    const std::regex field(key + R"(\s*(-?\d+))");
    std::smatch match;
    return std::regex_search(text, match, field) ? std::stoi(match[1]) : -1;
}
