// SPDX-License-Identifier: MIT
// The session and accessibility buses, Weston and an installed copy of the program, as the
// desktop tests start them.

#include "tests/desktop/desktop.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>

namespace desk {

// Starts what the desktop tests run against and waits until it can be used: a session bus, the
// accessibility bus on request, a headless Weston and an installed copy of the program. Setup that
// fails throws std::runtime_error, with a log's path or the command's output in the message.
// Further helpers check the installed man page, find the program's window and run the AT-SPI
// check. The constants below are the station's answer and what the window should make of it, so
// they have to change together.
const char* const AnswerJson =
    R"({"time": 1734712345, "artist": "Ólafur Arnalds", "title": "Saman", "album": "re:member",)"
    R"( "year": "2018", "cover": "https://img.radioparadise.com/covers/l/saman.jpg"})";
const char* const NowPlayingText =
    "Now playing on RP:\n\nTitle:   Saman\nArtist:  Ólafur Arnalds\nAlbum:   re:member\nYear:    2018\n";
// findWindow spells this title out again as a regular expression, so a change here is needed there
// too.
const char* const WindowTitle = "Radio Paradise Playing...";

namespace {

// For messages only: arguments are not quoted, so one that contains a space looks like two.
std::string join(const std::vector<std::string>& argv)
{
    std::string text;
    for (const auto& argument : argv)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

}  // namespace

SessionBus::SessionBus(const fs::path& logs, const Environment& desktop, bool accessibility)
{
    // Only the desktop given: the accessibility bus announces itself on the X display it sees.
    const std::vector<std::string> outside = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                              "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    // --nofork keeps the daemon in the process started here instead of letting it detach, and
    // --print-address=1 makes it write its address to standard output, where it is read below.
    bus_ = ProcessGroup({.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                         .setEnv = desktop,
                         .unsetEnv = outside,
                         .stderrPath = logs / "dbus.log"});
    const auto address = readLine(bus_.leader(), 10s);
    if (!address || address->empty())
        throw std::runtime_error("dbus-daemon did not start; see " + (logs / "dbus.log").string());
    address_ = *address;
    if (!accessibility)
        return;

    Environment environment = desktop;
    // The launcher and the dbus-send probes must both reach the bus just started, whose address is
    // known only now.
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);
    accessibility_ = ProcessGroup({.argv = {AT_SPI_BUS_LAUNCHER, "--launch-immediately"},
                                   .setEnv = environment,
                                   .unsetEnv = outside,
                                   .stderrPath = logs / "at-spi.log"});
    // Qt connects only when org.a11y.Bus is already there: it watches the name, and asks no
    // activation of it.
    const bool ready = waitFor(
        [&] {
            const auto reply = runProcess({.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                                    "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                           .setEnv = environment},
                                          5s);
            // Status 0 shows that the call was answered; looking for unix: also makes sure that
            // the reply carries an address.
            return reply.status == 0 && reply.stdoutText.find("unix:") != std::string::npos;
        },
        15s);
    if (!ready)
        throw std::runtime_error("the accessibility bus did not come up; see " + (logs / "at-spi.log").string());
}

Weston::Weston(const fs::path& logs, const fs::path& runtimeDir)
{
    // Pixman renders in software, so no GPU is needed; --no-config ignores a weston.ini of the
    // user, and an idle time of 0 keeps the compositor from going idle during a long test.
    compositor_ =
        ProcessGroup({.argv = {"weston", "--backend=headless-backend.so", "--use-pixman",
                               std::string("--socket=") + Socket, "--width=1024", "--height=768", "--idle-time=0",
                               "--no-config", "--debug", "--log=" + (logs / "weston.log").string()},
                      .setEnv = {{"XDG_RUNTIME_DIR", runtimeDir.string()}},
                      .unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"},
                      .stderrPath = logs / "weston.stderr"});
    const fs::path socket = runtimeDir / Socket;
    // The Wayland library keeps a lock file next to the socket; clients are started only once both
    // exist.
    if (!waitFor([&] { return fs::exists(socket) && fs::exists(runtimeDir / (std::string(Socket) + ".lock")); }, 20s))
        throw std::runtime_error("weston did not start; see " + (logs / "weston.log").string());
}

Installed::Installed(const fs::path& prefix)
    : prefix_(prefix)
{
    // Installing does not build anything, so the build directory must be up to date already.
    runOk({DESK_CMAKE, "--install", DESK_BUILD_DIR, "--prefix", prefix.string()});
}

// Paths relative to the install prefix, 14 in all. The list is built on the first call and shared
// by later ones.
const std::vector<std::string>& installedFiles()
{
    static const std::vector<std::string> files = [] {
        std::vector<std::string> list = {
            "bin/rp-nowplaying",
            "libexec/rp-nowplaying/rp-nowplaying-fetch",
            "libexec/rp-nowplaying/rp-nowplaying-window.so",
            "share/applications/rp-nowplaying.desktop",
            "share/metainfo/local.rp_nowplaying.nowplaying.metainfo.xml",
            "share/icons/hicolor/scalable/apps/rp-nowplaying.svg",
            "share/man/man1/rp-nowplaying.1.gz",
        };
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            list.push_back("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size)
                           + "/apps/rp-nowplaying.png");
        return list;
    }();
    return files;
}

// The page is read below root but must name paths below installedPrefix. The two differ for a
// staged install: with root /tmp/stage/usr and prefix /usr, the page has to say
// /usr/libexec/rp-nowplaying/rp-nowplaying-fetch.
void expectManPageOfPrefix(const fs::path& root, const fs::path& installedPrefix)
{
    const std::string page = runOk({"gzip", "-dc", (root / "share/man/man1/rp-nowplaying.1.gz").string()}).stdoutText;
    // The closing quote is part of the search, so version 1.2 is not found in a page for 1.20.
    EXPECT_NE(page.find(std::string("\"rp-nowplaying ") + DESK_VERSION + "\""), std::string::npos)
        << "the page's version is not " << DESK_VERSION << ":\n"
        << page.substr(0, page.find('\n'));
    for (const char* file : {"rp-nowplaying-fetch", "rp-nowplaying-window.so"}) {
        const std::string path = (installedPrefix / "libexec/rp-nowplaying" / file).string();
        EXPECT_NE(page.find(".I " + path + "\n"), std::string::npos) << "FILES does not name " << path;
    }
    // Names between @ signs are the placeholders that CMake fills in when it configures a file.
    EXPECT_FALSE(std::regex_search(page, std::regex("@[A-Z_]+@"))) << "a field left unfilled";
    EXPECT_EQ(page.find("../"), std::string::npos) << "a relative path";
}

// With --sync, xdotool itself waits for a match, so the timeout bounds the whole search. The
// result is the first window id printed, or an empty string if there was none.
std::string findWindow(const std::string& display, std::chrono::milliseconds timeout)
{
    const auto found = runProcess(
        {.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Radio Paradise Playing\\.\\.\\.$"},
         .setEnv = {{"DISPLAY", display}}},
        timeout);
    std::istringstream lines(found.stdoutText);
    std::string window;
    std::getline(lines, window);
    return window;
}

// Writes the expected text to a file for the checker script and adds the caller's options after
// the fixed arguments. A failed check does not throw: the caller judges the status, and the output
// is also kept in atspi.txt under run.
FinishedProcess checkThroughAtspi(const fs::path& run, const Environment& environment,
                                  const std::vector<std::string>& options)
{
    const fs::path expected = run / "now-playing.txt";
    writeFile(expected, NowPlayingText);
    std::vector<std::string> argv = {DESK_PYTHON, DESK_ATSPI_CHECK, "--title",
                                     WindowTitle, "--now-playing",  expected.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    Command command{.argv = argv, .setEnv = environment};
    // Only the buses and displays given: not the developer's own desktop.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"})
        command.unsetEnv.push_back(name);
    FinishedProcess done = runProcess(command, 90s);
    writeFile(run / "atspi.txt", done.stdoutText + done.stderrText);
    return done;
}

// For commands that must succeed before a test can go on. A nonzero status throws with the command
// and both of its output streams, so a caller that gets a result need not check the status again.
FinishedProcess runOk(const std::vector<std::string>& argv, const Environment& environment,
                      std::chrono::milliseconds timeout)
{
    FinishedProcess done = runProcess({.argv = argv, .setEnv = environment}, timeout);
    if (done.status != 0)
        throw std::runtime_error(join(argv)
                                 + (done.timedOut ? " timed out" : " failed with status " + std::to_string(done.status))
                                 + "\n--- stdout\n" + done.stdoutText + "\n--- stderr\n" + done.stderrText);
    return done;
}

}  // namespace desk
