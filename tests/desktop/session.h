#pragma once

// What a desktop gives the program, made for one test: an X server, a Wayland compositor, a
// session bus with the accessibility bus, the stand-in station, and the program installed
// into a prefix of its own.

#include "tests/support/files.h"
#include "tests/support/process.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace desk {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Environment = std::vector<std::pair<std::string, std::string>>;

// Made empty for the test, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& name);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A process that leads a process group of its own, so that whatever it starts (activated
// services, helper clients) is stopped with it. Orphans of the group are reaped here too.
class ProcessGroup {
public:
    ProcessGroup() = default;
    explicit ProcessGroup(Command command);
    ~ProcessGroup();
    ProcessGroup(ProcessGroup&&) = default;
    ProcessGroup& operator=(ProcessGroup&& other) noexcept;
    BackgroundProcess& leader() { return leader_; }
    void stop();

private:
    BackgroundProcess leader_;
};

class Xvfb {
public:
    // width x height at 24 bits, on the first free display number.
    Xvfb(const fs::path& logs, int width = 1280, int height = 1024);
    const std::string& display() const { return display_; }

private:
    ProcessGroup server_;
    std::string display_;
};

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

// The stand-in station behind a CONNECT proxy; environment() is all the program needs to reach it.
class Station {
public:
    Station(const fs::path& logs, const std::string& answerJson);
    Environment environment() const;

private:
    BackgroundProcess server_;
    BackgroundProcess proxy_;
    int proxyPort_ = 0;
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

// The program with exactly the environment given, plus PATH and HOME: nothing of the
// developer's desktop (display, bus, proxies, Qt settings) leaks in.
BackgroundProcess startProgram(const fs::path& program, const Environment& environment, const fs::path& stderrFile);

// runs/<suite>.<test> in the build tree, emptied: its logs and screenshots stay for a look.
fs::path runDir();

// The files an install puts under its prefix, the package under /usr.
const std::vector<std::string>& installedFiles();

// A private XDG_RUNTIME_DIR: Qt and Weston want it, at mode 0700.
fs::path makeRuntimeDir(const fs::path& parent);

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
