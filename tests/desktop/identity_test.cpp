// SPDX-License-Identifier: MIT
// How a desktop and a user's tools know the running program: its X11 window class, whatever
// the executable's file is named, and its process name for ps and pgrep.

#include "tests/desktop/desktop.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace desk;

struct IdentityCase {
    const char* name;
    const char* executable;  // the file under bin/ that is started
};

void PrintTo(const IdentityCase& c, std::ostream* out)
{
    *out << c.name;
}

const IdentityCase identityCases[] = {
    {"AsInstalled", "rp-nowplaying"},
    // A packager's or a user's copy under a name of their own still ties the window to the entry.
    {"CopiedUnderAnotherName", "radio-window"},
};

class Identity : public testing::TestWithParam<IdentityCase> { };

TEST_P(Identity, WindowClassIsTheEntrysAndTheProcessIsNamedAfterItsFile)
{
    const IdentityCase& c = GetParam();
    InstalledOnX desktop;
    const fs::path program = desktop.prefix.path() / "bin" / c.executable;
    if (program != desktop.program.program())
        fs::copy_file(desktop.program.program(), program);
    const StationBehindProxy station(desktop.run, {.answer = AnswerJson});
    Environment environment = desktop.desktop();
    const Environment reach = station.environment();
    environment.insert(environment.end(), reach.begin(), reach.end());
    BackgroundProcess app = startProgram(program, environment, desktop.run / "program.stderr");
    const Environment display = {{"DISPLAY", desktop.x.display()}};

    const std::string window = findWindow(desktop.x.display());
    ASSERT_FALSE(window.empty()) << "no window titled " << WindowTitle << "; see " << desktop.run;
    const auto wmClass = runOk({"xprop", "-id", window, "WM_CLASS"}, display).stdoutText;
    EXPECT_EQ(wmClass, "WM_CLASS(STRING) = \"rp-nowplaying\", \"rp-nowplaying\"\n");

    // The kernel names a process after the file it runs; ps shows that name, pgrep matches it.
    EXPECT_EQ(readFile("/proc/" + std::to_string(app.pid) + "/comm"), std::string(c.executable) + "\n");
    const FinishedProcess found = runProcess({.argv = {"pgrep", "-x", c.executable}}, 10s);
    std::istringstream pids(found.stdoutText);
    bool listed = false;
    for (pid_t pid; pids >> pid;)
        listed = listed || pid == app.pid;
    EXPECT_TRUE(listed) << "pgrep -x " << c.executable << " gave: " << found.stdoutText;

    runOk({"xdotool", "windowfocus", "--sync", window}, display);
    runOk({"xdotool", "key", "space"}, display);
    EXPECT_EQ(waitForExit(app, 15s), 0);
    EXPECT_EQ(app.unread, "Starting on GUI\nGUI app exited\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, Identity, testing::ValuesIn(identityCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
