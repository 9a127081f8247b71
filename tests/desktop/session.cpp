/*
 * Starts what the desktop tests run against, which is an X server, a Wayland compositor, a session
 * bus and a station behind a proxy, and then the program itself. The servers' constructors return
 * only once the child has shown that it is ready, by a line of output, a reply or a socket file,
 * and otherwise throw with the path of its log. The X server, the buses and the compositor run in
 * a ProcessGroup, so that whatever they fork ends with them. The other functions prepare
 * directories, run tools with a time limit and give the texts and file lists that tests compare
 * with.
 */
#include "tests/desktop/session.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace desk {

const char* const AnswerJson =
    R"({"time": 1734712345, "artist": "Ólafur Arnalds", "title": "Saman", "album": "re:member",)"
    R"( "year": "2018", "cover": "https://img.radioparadise.com/covers/l/saman.jpg"})";
// The song of AnswerJson as text, so the two change together. The answer's time and cover have no
// line here.
const char* const NowPlayingText =
    "Now playing on RP:\n\nTitle:   Saman\nArtist:  Ólafur Arnalds\nAlbum:   re:member\nYear:    2018\n";
// findWindow searches with a pattern that spells this title out again, so a new title must be set
// there too.
const char* const WindowTitle = "Radio Paradise Playing...";

namespace {

// Daemons that leave their group leader (dbus activation forks twice) are reparented here,
// not to init, so that the test can reap them and know they are gone.
[[maybe_unused]] const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

using Clock = std::chrono::steady_clock;

// For error messages only: arguments are joined by spaces without quoting, so one that holds a
// space looks like two.
std::string join(const std::vector<std::string>& argv)
{
    std::string text;
    for (const auto& argument : argv)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

// Reaps the group's members that have been handed to this process; true once none is left.
bool reapGroup(pid_t group)
{
    // A negative pid means any child in that group. With WNOHANG the loop ends at 0 when children
    // are still running and at -1 when there are none, so it never blocks.
    int status = 0;
    while (waitpid(-group, &status, WNOHANG) > 0) { }
    // Signal 0 delivers nothing and only asks whether the group exists. Unreaped zombies still
    // count as members, which is why the reaping comes first.
    return kill(-group, 0) != 0 && errno == ESRCH;
}

// Tests the condition before the deadline, so it is tried at least once, and once more after the
// last pause. The timeout does not interrupt a condition that itself takes long.
bool waitFor(const auto& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TempDir::TempDir(const std::string& name)
{
    // An empty TMPDIR counts as unset, as it would otherwise give a path relative to the working
    // directory.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (fs::path(base != nullptr && *base != '\0' ? base : "/tmp") / ("desk-" + name + ".XXXXXX"));
    // mkdtemp writes the chosen name over the X's in place, so path_ can be taken from pattern
    // only after this call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code, a file that cannot be removed is ignored instead of throwing out of a
    // destructor, which would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ProcessGroup::ProcessGroup(Command command)
{
    // setsid(1) makes its process the leader of a new session and group, then execs in place.
    command.Argv.insert(command.Argv.begin(), "setsid");
    // stop() uses this pid as the group's id too. That holds only while setsid does not fork,
    // which it does when its process already leads a group.
    leader_ = startProcess(command);
}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept
{
    // The group held so far must end before its pid is overwritten, since nothing here could
    // signal it afterwards.
    stop();
    leader_ = std::move(other.leader_);
    return *this;
}

ProcessGroup::~ProcessGroup()
{
    stop();
}

void ProcessGroup::stop()
{
    const pid_t group = leader_.Pid;
    // Negated, these values would hit others: 0 stays 0, which signals the test's own group, and
    // -1 becomes 1, which is init.
    if (group <= 0)
        return;
    // The whole group is told before the leader is stopped, so that members which outlive their
    // leader have had the signal as well.
    kill(-group, SIGTERM);
    stopProcess(leader_);
    // Members get 3 s to leave by themselves. After SIGKILL the second wait is there mainly to
    // reap them, and its result is not used.
    if (!waitFor([group] { return reapGroup(group); }, 3s)) {
        kill(-group, SIGKILL);
        waitFor([group] { return reapGroup(group); }, 2s);
    }
    // Makes a second stop(), such as the destructor's, do nothing; the kernel may have given the
    // old number to another process by then.
    leader_.Pid = -1;
}

Xvfb::Xvfb(const fs::path& logs, int width, int height)
{
    // Width, height and colour depth: 1024 and 768 give "1024x768x24".
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // With -displayfd the server picks a free display number itself and writes it to stdout once
    // it accepts clients, so tests running side by side do not collide. A line "7" becomes the
    // display ":7".
    server_ = ProcessGroup({.Argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
                            .StderrPath = logs / "xvfb.log"});
    const auto number = readLine(server_.leader(), 20s);
    if (!number || number->empty())
        throw std::runtime_error("Xvfb did not start; see " + (logs / "xvfb.log").string());
    display_ = ":" + *number;
}

SessionBus::SessionBus(const fs::path& logs, const Environment& desktop, bool accessibility)
{
    // Only the desktop given: the accessibility bus announces itself on the X display it sees.
    const std::vector<std::string> outside = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                              "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    bus_ = ProcessGroup({.Argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                         .SetEnv = desktop,
                         .UnsetEnv = outside,
                         .StderrPath = logs / "dbus.log"});
    const auto address = readLine(bus_.leader(), 10s);
    if (!address || address->empty())
        throw std::runtime_error("dbus-daemon did not start; see " + (logs / "dbus.log").string());
    address_ = *address;
    if (!accessibility)
        return;

    // The launcher has to join the bus just started, whose address is known only now.
    Environment environment = desktop;
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);
    accessibility_ = ProcessGroup({.Argv = {AT_SPI_BUS_LAUNCHER, "--launch-immediately"},
                                   .SetEnv = environment,
                                   .UnsetEnv = outside,
                                   .StderrPath = logs / "at-spi.log"});
    // Qt connects only when org.a11y.Bus is already there: it watches the name, and asks no
    // activation of it.
    const bool ready = waitFor(
        [&] {
            // Each attempt has its own 5 s limit, and waitFor looks at the clock only between
            // attempts: one begun at 14.9 s can last until 19.9 s.
            const auto reply = runProcess({.Argv = {"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                                    "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                           .SetEnv = environment},
                                          5s);
            return reply.Status == 0 && reply.Stdout.find("unix:") != std::string::npos;
        },
        15s);
    if (!ready)
        throw std::runtime_error("the accessibility bus did not come up; see " + (logs / "at-spi.log").string());
}

Weston::Weston(const fs::path& logs, const fs::path& runtimeDir)
{
    // The runtime directory decides where the socket appears. The pixman renderer needs no GPU,
    // --no-config keeps a user's weston.ini out, and an idle time of 0 keeps the screen from
    // blanking.
    compositor_ =
        ProcessGroup({.Argv = {"weston", "--backend=headless-backend.so", "--use-pixman",
                               std::string("--socket=") + Socket, "--width=1024", "--height=768", "--idle-time=0",
                               "--no-config", "--debug", "--log=" + (logs / "weston.log").string()},
                      .SetEnv = {{"XDG_RUNTIME_DIR", runtimeDir.string()}},
                      .UnsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"},
                      .StderrPath = logs / "weston.stderr"});
    // No line of output is read here, so the socket and its lock file are the sign that clients
    // can connect.
    const fs::path socket = runtimeDir / Socket;
    if (!waitFor([&] { return fs::exists(socket) && fs::exists(runtimeDir / (std::string(Socket) + ".lock")); }, 20s))
        throw std::runtime_error("weston did not start; see " + (logs / "weston.log").string());
}

Station::Station(const fs::path& logs, const std::string& answerJson)
{
    const fs::path answer = logs / "answer.json";
    writeFile(answer, answerJson);
    const std::string certs = DESK_CERTS;
    server_ = startProcess({.Argv = {DESK_PYTHON, DESK_FIXTURES "/station.py", "--cert", certs + "/server.pem", "--key",
                                     certs + "/server.key", "--answer", answer.string(), "--log",
                                     (logs / "station-requests.log").string(), "--lifetime", "300"},
                            .StderrPath = logs / "station.log"});
    const auto stationPort = readReadyPort(server_, 20s);
    if (!stationPort)
        throw std::runtime_error("the station did not start; see " + (logs / "station.log").string());
    proxy_ = startProcess({.Argv = {DESK_PYTHON, DESK_FIXTURES "/connect_proxy.py", "--route",
                                    "api.radioparadise.com:443=127.0.0.1:" + std::to_string(*stationPort), "--log",
                                    (logs / "proxy-requests.log").string(), "--lifetime", "300"},
                           .StderrPath = logs / "proxy.log"});
    const auto proxyPort = readReadyPort(proxy_, 20s);
    if (!proxyPort)
        throw std::runtime_error("the proxy did not start; see " + (logs / "proxy.log").string());
    proxyPort_ = *proxyPort;
}

Environment Station::environment() const
{
    // The program still asks for the real host name; the proxy leads it to the local station, and
    // the CA file lets that station's certificate be accepted.
    return {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxyPort_)},
            {"SSL_CERT_FILE", std::string(DESK_CERTS) + "/ca.pem"}};
}

Installed::Installed(const fs::path& prefix)
    : prefix_(prefix)
{
    runOk({DESK_CMAKE, "--install", DESK_BUILD_DIR, "--prefix", prefix.string()});
}

BackgroundProcess startProgram(const fs::path& program, const Environment& environment, const fs::path& stderrFile)
{
    // A list of what may pass, so an unknown variable of the developer's session is dropped by
    // default. The sanitizers' options stay so that an instrumented build behaves as it was set
    // up.
    static const std::set<std::string> kept = {"PATH",          "HOME",         "TZ",          "ASAN_OPTIONS",
                                               "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
    Command command{.Argv = {program.string()}, .SetEnv = environment, .StderrPath = stderrFile.string()};
    // A name can be both unset here and given by the caller, as DISPLAY can, so the caller's value
    // has to be applied after the unsetting.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name = std::string(*entry).substr(0, std::string(*entry).find('='));
        if (!kept.contains(name))
            command.UnsetEnv.push_back(name);
    }
    command.SetEnv.insert(command.SetEnv.begin(), {"LANG", "C.UTF-8"});
    return startProcess(command);
}

// Works only while a test is running, as the name comes from the current test. Call it once per
// test: a second call deletes what the first directory has gathered.
fs::path runDir()
{
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterized tests have slashes in their names, which would make nested directories:
    // "Cases/Identity" becomes "Cases_Identity".
    for (char& c : name)
        if (c == '/')
            c = '_';
    const fs::path dir = fs::path(DESK_RUNS) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Paths relative to the install prefix, built on the first call and shared afterwards.
const std::vector<std::string>& installedFiles()
{
    static const std::vector<std::string> files = [] {
        std::vector<std::string> list = {
            "bin/rp-nowplaying",
            "libexec/rp-nowplaying/rp-nowplaying-fetch",
            "share/applications/rp-nowplaying.desktop",
            "share/metainfo/local.rp_nowplaying.nowplaying.metainfo.xml",
            "share/icons/hicolor/scalable/apps/rp-nowplaying.svg",
            "share/man/man1/rp-nowplaying.1.gz",
            "share/doc/rp-nowplaying/copyright",
            "share/doc/rp-nowplaying/changelog.gz",
        };
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            list.push_back("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size)
                           + "/apps/rp-nowplaying.png");
        return list;
    }();
    return files;
}

fs::path makeRuntimeDir(const fs::path& parent)
{
    const fs::path dir = parent / "runtime";
    fs::create_directory(dir);
    // Replaces the mode instead of adding to it, since the umask may have left rights for others,
    // and a runtime directory must belong to its owner alone.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    return dir;
}

std::string findWindow(const std::string& display, std::chrono::milliseconds timeout)
{
    // --sync makes xdotool wait until a window matches, so the timeout is what ends a search that
    // finds none. The result is then empty, which callers must check.
    const auto found = runProcess(
        {.Argv = {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Radio Paradise Playing\\.\\.\\.$"},
         .SetEnv = {{"DISPLAY", display}}},
        timeout);
    std::istringstream lines(found.Stdout);
    std::string window;
    // If several windows match, the first id is taken; without output the string stays empty.
    std::getline(lines, window);
    return window;
}

FinishedProcess checkThroughAtspi(const fs::path& run, const Environment& environment,
                                  const std::vector<std::string>& options)
{
    const fs::path expected = run / "now-playing.txt";
    writeFile(expected, NowPlayingText);
    std::vector<std::string> argv = {DESK_PYTHON, DESK_ATSPI_CHECK, "--title",
                                     WindowTitle, "--now-playing",  expected.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    Command command{.Argv = argv, .SetEnv = environment};
    // Only the buses and displays given: not the developer's own desktop.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"})
        command.UnsetEnv.push_back(name);
    FinishedProcess done = runProcess(command, 90s);
    // Saved whatever the outcome, so a failed check can be read later. The status is left to the
    // caller to judge.
    writeFile(run / "atspi.txt", done.Stdout + done.Stderr);
    return done;
}

FinishedProcess runOk(const std::vector<std::string>& argv, const Environment& environment,
                      std::chrono::milliseconds timeout)
{
    FinishedProcess done = runProcess({.Argv = argv, .SetEnv = environment}, timeout);
    // Throwing here lets callers use the output directly, and the message carries both streams
    // because nothing else keeps them.
    if (done.Status != 0)
        throw std::runtime_error(join(argv)
                                 + (done.TimedOut ? " timed out" : " failed with status " + std::to_string(done.Status))
                                 + "\n--- stdout\n" + done.Stdout + "\n--- stderr\n" + done.Stderr);
    return done;
}

}  // namespace desk
