// SPDX-License-Identifier: MIT
// Which display the program lands on: a native Wayland client under a Wayland compositor, X11
// where only X is given. Qt chooses; the program names no platform of its own.

#include "tests/desktop/desktop.h"

#include <gtest/gtest.h>

#include <QImage>

#include <optional>
#include <regex>
#include <thread>

namespace {

using namespace desk;

enum class Platform { Wayland, X11 };

struct PlatformCase {
    const char* name;
    bool waylandDisplay;      // WAYLAND_DISPLAY names the compositor's socket
    bool xDisplay;            // DISPLAY names an X server
    const char* qpaPlatform;  // QT_QPA_PLATFORM, or nothing
    const char* sessionType;  // XDG_SESSION_TYPE, as a login manager sets it, or nothing
    Platform expected;
    const char* executable = "rp-nowplaying";  // the file under bin/ that is started
};

void PrintTo(const PlatformCase& c, std::ostream* out)
{
    *out << c.name;
}

const PlatformCase cases[] = {
    {"WaylandWhenAskedFor", true, false, "wayland", nullptr, Platform::Wayland},
    {"X11ByDefault", false, true, nullptr, nullptr, Platform::X11},
    {"WaylandInAWaylandSessionBesideXwayland", true, true, nullptr, "wayland", Platform::Wayland},
    // The app id is the entry's whatever the executable's file is named.
    {"WaylandFromACopyUnderAnotherName", true, false, "wayland", nullptr, Platform::Wayland, "radio-window"},
};

// The client's side of the protocol, as WAYLAND_DEBUG logs it. libwayland 1.23 (Debian 13) writes
// an object as interface#id where 1.21 (Debian 12) wrote interface@id, and leads with the queue.
const std::regex toplevelTitle(R"re(-> xdg_toplevel[@#]\d+\.set_title\("Radio Paradise Playing\.\.\."\))re");
const std::regex toplevelAppId(R"re(-> xdg_toplevel[@#]\d+\.set_app_id\("([^"]*)"\))re");
// A buffer committed after the compositor's first configure was acknowledged: the window is mapped.
const std::regex mapped(R"(-> xdg_surface[@#]\d+\.ack_configure\(\d+\)[\s\S]*)"
                        R"(-> wl_surface[@#]\d+\.attach\(wl_buffer[@#]\d+[\s\S]*-> wl_surface[@#]\d+\.commit\(\))");

bool waitForLog(const fs::path& file, const std::regex& pattern, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::regex_search(readFile(file), pattern)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Whether the compositor's output shows a painted 300 x 400 window: that many pixels of the
// window colour of Qt's default style. Weston fades new windows in, so it looks a few times.
bool windowOnScreen(const fs::path& run, const fs::path& runtimeDir)
{
    const fs::path shots = run / "screenshots";
    fs::create_directory(shots);
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::this_thread::sleep_for(500ms);
        for (const auto& old : fs::directory_iterator(shots))
            fs::remove(old.path());
        runOk({"sh", "-c", "cd \"$0\" && exec weston-screenshooter", shots.string()},
              {{"XDG_RUNTIME_DIR", runtimeDir.string()}, {"WAYLAND_DISPLAY", Weston::Socket}});
        for (const auto& shot : fs::directory_iterator(shots)) {
            fs::rename(shot.path(), run / "wayland.png");
            const QImage image(QString::fromStdString((run / "wayland.png").string()));
            int window = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    window += (image.pixel(x, y) & 0xffffff) == 0xefefef;
            if (window >= 300 * 400 * 9 / 10) {
                fs::remove_all(shots);
                return true;
            }
        }
    }
    return false;
}

class DesktopPlatform : public testing::TestWithParam<PlatformCase> { };

TEST_P(DesktopPlatform, RunsOnTheDisplayQtChoosesAndEndsNormally)
{
    const PlatformCase& c = GetParam();
    const fs::path run = runDir();
    const TempDir home("home");
    const TempDir prefix("prefix");
    const Installed installed(prefix.path());
    const fs::path runtimeDir = makeRuntimeDir(home.path());

    const Weston weston(run, runtimeDir);
    std::optional<Xvfb> x;
    Environment session = {{"XDG_RUNTIME_DIR", runtimeDir.string()}, {"HOME", home.path().string()}};
    if (c.xDisplay) {
        x.emplace(run);
        session.emplace_back("DISPLAY", x->display());
    }
    if (c.waylandDisplay)
        session.emplace_back("WAYLAND_DISPLAY", Weston::Socket);
    const SessionBus bus(run, session, true);
    session.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const StationBehindProxy station(run, {.answer = AnswerJson});

    Environment environment = session;
    const Environment reach = station.environment();
    environment.insert(environment.end(), reach.begin(), reach.end());
    environment.insert(environment.end(),
                       {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                        {"WAYLAND_DEBUG", "1"},
                        // Full stacks, so that the suppressions see the libraries.
                        {"LSAN_OPTIONS", "suppressions=" DESK_WAYLAND_LEAKS ":fast_unwind_on_malloc=0"}});
    if (c.qpaPlatform)
        environment.emplace_back("QT_QPA_PLATFORM", c.qpaPlatform);
    if (c.sessionType)
        environment.emplace_back("XDG_SESSION_TYPE", c.sessionType);
    const fs::path log = run / "program.stderr";
    const fs::path program = prefix.path() / "bin" / c.executable;
    if (program != installed.program())
        fs::copy_file(installed.program(), program);
    BackgroundProcess app = startProgram(program, environment, log);

    if (c.expected == Platform::Wayland) {
        ASSERT_TRUE(waitForLog(log, toplevelTitle, 30s)) << "no xdg_toplevel titled " << WindowTitle << " in " << log;
        ASSERT_TRUE(waitForLog(log, mapped, 20s)) << "the toplevel was never mapped; see " << log;
        std::smatch appId;
        const std::string protocol = readFile(log);
        ASSERT_TRUE(std::regex_search(protocol, appId, toplevelAppId));
        // Compositors find the desktop entry, and so the icon and name, by the app id.
        EXPECT_EQ(appId[1], "rp-nowplaying");
        EXPECT_TRUE(fs::exists(prefix.path() / "share/applications" / (appId[1].str() + ".desktop")));
        if (x) {
            const auto search = runProcess(
                {.argv = {"xdotool", "search", "--name", "Radio Paradise"}, .setEnv = {{"DISPLAY", x->display()}}},
                10s);
            EXPECT_EQ(search.stdoutText, "") << "a window came up on X as well";
        }
        EXPECT_TRUE(windowOnScreen(run, runtimeDir))
            << "the compositor's screen never showed the window; see " << run / "wayland.png";
    } else {
        ASSERT_FALSE(findWindow(x->display()).empty()) << "no X window titled " << WindowTitle;
        EXPECT_EQ(readFile(log).find("xdg_toplevel"), std::string::npos) << "it spoke Wayland as well";
    }

    // Headless Weston has no pointer to click the title bar's close button with; the quit
    // button is pressed through the accessibility bus instead, on either platform.
    const auto check = checkThroughAtspi(run, session);
    EXPECT_EQ(check.status, 0) << check.stdoutText << check.stderrText;
    EXPECT_EQ(waitForExit(app, 15s), 0);
    EXPECT_EQ(app.unread, "Starting on GUI\nGUI app exited\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopPlatform, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
