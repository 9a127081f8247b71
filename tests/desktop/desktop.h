// SPDX-License-Identifier: MIT
#pragma once

// What a desktop gives the program beyond the session that every test of the window has (an
// X server, the station, the program in the environment given): a Wayland compositor, a
// session bus with the accessibility bus, and the program installed into a prefix of its own.

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/session.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace desk {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private session bus and, on it, the AT-SPI accessibility bus with its registry.
class SessionBus {
public:
    // desktop: DISPLAY, XDG_RUNTIME_DIR and the like, as the session's programs see them.
    SessionBus(const fs::path& logs, const Environment& desktop, bool accessibility);
    const std::string& address() const { return address_; }

private:
    ProcessGroup bus_;
    ProcessGroup accessibility_;
    std::string address_;
};

// A headless Weston whose socket lives in runtimeDir.
class Weston {
public:
    Weston(const fs::path& logs, const fs::path& runtimeDir);
    static constexpr const char* Socket = "wayland-desk";

private:
    ProcessGroup compositor_;
};

// `cmake --install` of the build tree into a fresh prefix.
class Installed {
public:
    explicit Installed(const fs::path& prefix);
    const fs::path& prefix() const { return prefix_; }
    fs::path program() const { return prefix_ / "bin" / "rp-nowplaying"; }

private:
    fs::path prefix_;
};

// runs/<suite>.<test> in the desktop tests' build folder, emptied.
inline fs::path runDir()
{
    return ::runDir(DESK_RUNS);
}

// The program installed into a prefix of its own, a home and an Xvfb for it: what the desktop
// tests that run the installed program start from.
struct InstalledOnX {
    fs::path run = runDir();
    TempDir home{"home"};
    TempDir prefix{"prefix"};
    Installed program{prefix.path()};
    fs::path runtimeDir = makeRuntimeDir(home.path());
    Xvfb x{run};

    // The display, runtime directory and home, as the session's programs see them.
    Environment desktop() const
    {
        return {{"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", runtimeDir.string()}, {"HOME", home.path().string()}};
    }
};

// The files an install puts under its prefix, the package under /usr.
const std::vector<std::string>& installedFiles();

// Checks the manual page that an install put under root, for an install whose prefix is
// installedPrefix (the package's /usr, unpacked elsewhere): it carries the project's version
// and names the helper and the window's library by their full installed paths.
void expectManPageOfPrefix(const fs::path& root, const fs::path& installedPrefix);

// The X window of the program's title, once it is mapped; empty if none came in time.
std::string findWindow(const std::string& display, std::chrono::milliseconds timeout = 20s);

// atspi_check.py against the program's window on the session bus of the environment, writing
// what it saw to run/atspi.txt; the program's quit button has been pressed when it succeeds.
FinishedProcess checkThroughAtspi(const fs::path& run, const Environment& environment,
                                  const std::vector<std::string>& options = {});

// Runs a tool to its end and fails the test, with its output, if it does not exit 0.
FinishedProcess runOk(const std::vector<std::string>& argv, const Environment& environment = {},
                      std::chrono::milliseconds timeout = 60s);

// The record that the station serves in these tests, and the label text it makes.
extern const char* const AnswerJson;
extern const char* const NowPlayingText;
extern const char* const WindowTitle;

}  // namespace desk
