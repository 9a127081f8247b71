// SPDX-License-Identifier: MIT
// How the real program ends, seen from outside: closed or quit at each moment of its start,
// a failed or slow fetch, a standard stream closed at start, and many runs in a row.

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
    const Inspectable in = inspectable();
    if (!in.Refusal.empty())
        GTEST_SKIP() << "not offered here: " << in.Refusal;
    serve({.answer = fullAnswer});
    watch();
    // Qt's debug messages while the window runs: none may reach a descriptor of the program's.
    alsoSet({{"QT_LOGGING_RULES", "qt.qpa.*=true"}});
    Launched run = launch(stream, in.Prefix);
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
