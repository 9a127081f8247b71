// SPDX-License-Identifier: MIT
// The window as assistive technologies read it: over AT-SPI, on an X display.

#include "tests/desktop/desktop.h"

#include <gtest/gtest.h>

namespace {

using namespace desk;

// The installed program under Xvfb, on a session bus that carries the accessibility bus.
struct AccessibleDesktop : InstalledOnX {
    Environment beforeTheBus = desktop();
    SessionBus bus{run, beforeTheBus, true};
    StationBehindProxy radio{run, {.answer = AnswerJson}};

    // What the program and the screen reader both see.
    Environment session() const
    {
        Environment environment = beforeTheBus;
        environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
        return environment;
    }

    BackgroundProcess start() const
    {
        Environment environment = session();
        const Environment station = radio.environment();
        environment.insert(environment.end(), station.begin(), station.end());
        environment.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        return startProgram(program.program(), environment, run / "program.stderr");
    }
};

TEST(DesktopAtspi, ReadsTheLabelsAndPressesQuit)
{
    AccessibleDesktop desktop;
    BackgroundProcess app = desktop.start();

    const auto check = checkThroughAtspi(desktop.run, desktop.session());
    EXPECT_EQ(check.status, 0) << check.stdoutText << check.stderrText;
    EXPECT_EQ(waitForExit(app, 15s), 0);
    EXPECT_EQ(app.unread, "Starting on GUI\nGUI app exited\n");
}

// Orca and other screen readers announce a top-level window by its role "frame"; Qt gives a
// plain QWidget window the role "filler", so the program's window is a QMainWindow.
TEST(DesktopAtspi, AnnouncesTheWindowAsAFrame)
{
    AccessibleDesktop desktop;
    BackgroundProcess app = desktop.start();

    const auto check = checkThroughAtspi(desktop.run, desktop.session(), {"--window-role", "frame"});
    EXPECT_EQ(check.status, 0) << check.stdoutText << check.stderrText;
}

}  // namespace
