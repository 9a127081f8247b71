// SPDX-License-Identifier: MIT
// A start that fails, as a user meets it: with no display the program's one fatal line and
// status 1, not the toolkit's abort; started from a desktop's menu, the same failure also as a
// desktop notification, and the launch's busy cursor ended. The real program, a real X server,
// a private session bus with a stand-in notification server.

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// The message of a lone fatal line, or nothing when stderr holds anything else.
std::optional<std::string> onlyFatalMessage(const std::string& stderrText)
{
    std::smatch match;
    if (!std::regex_match(stderrText, match, std::regex(stamp + "([^\n]*)\n")))
        return std::nullopt;
    return match[1].str();
}

// The program's helpers, dead or alive, that ended up as this process's children: left behind
// by a program that exited without ending them, they are reparented here.
std::vector<std::string> leftHelpers()
{
    std::vector<std::string> left;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream children(readFile(task.path() / "children"));
        for (std::string pid; children >> pid;) {
            const std::string comm = readFile(fs::path("/proc") / pid / "comm");
            if (comm.starts_with("rp-nowplaying-f"))
                left.push_back(pid + " " + comm);
        }
    }
    return left;
}

// A display number with neither a server nor a socket.
std::string unusedDisplay()
{
    for (int number = 700; number < 800; ++number)
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(number))
            && !fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
            return ":" + std::to_string(number);
    return ":799";
}

class StartFailure : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = runDir(RUNS_DIR);
        runtimeDir_ = makeRuntimeDir(dir_);
        // So that a helper the program leaves behind is seen here rather than by init.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    // The program, or its test build with a deadline of 2 seconds; the environment's own
    // variables go last, and win.
    FinishedProcess run(const Environment& environment, const char* program = RP_PROGRAM)
    {
        Environment all = throughProxy(freeLoopbackPort());  // a fetch that cannot reach anything
        all.insert(all.end(), {{"XDG_RUNTIME_DIR", runtimeDir_.string()}, {"LC_ALL", "C.UTF-8"}, {"TZ", "UTC0"}});
        all.insert(all.end(), environment.begin(), environment.end());
        FinishedProcess ended = runProcess(isolated({program}, all), 60s);
        EXPECT_FALSE(ended.timedOut);
        EXPECT_EQ(ended.stderrText.find("WARNING: ThreadSanitizer"), std::string::npos) << ended.stderrText;
        return ended;
    }

    fs::path dir_;
    fs::path runtimeDir_;
};

// An X server that lets in only the clients that show its cookie.
class GuardedXvfb {
public:
    explicit GuardedXvfb(const fs::path& logs)
    {
        // One entry for any address and display: family FamilyWild, MIT-MAGIC-COOKIE-1.
        const auto field = [](const std::string& text) {
            return std::string{char(text.size() >> 8), char(text.size() & 0xff)} + text;
        };
        const fs::path cookie = logs / "xvfb.auth";
        writeFile(cookie,
                  std::string("\xff\xff", 2) + field("") + field("") + field("MIT-MAGIC-COOKIE-1")
                      + field("0123456789abcdef"));
        server_ = ProcessGroup({.argv = {SETPRIV_PROGRAM, "--pdeathsig", "TERM", XVFB_PROGRAM, "-displayfd", "1",
                                         "-auth", cookie.string(), "-nolisten", "tcp", "-noreset"},
                                .stderrPath = (logs / "guarded-xvfb.log").string()});
        const auto number = readLine(server_.leader(), 30s);
        if (!number || number->empty())
            throw std::runtime_error("Xvfb did not start: " + readFile(logs / "guarded-xvfb.log"));
        display_ = ":" + *number;
    }
    const std::string& display() const { return display_; }

private:
    ProcessGroup server_;
    std::string display_;
};

struct NoDisplayCase {
    const char* name;
    Environment environment;  // {"DISPLAY", "guarded"}: an X server that refuses the program
    std::string message;      // a regular expression; "NONE" stands for the unused display
};

const NoDisplayCase noDisplayCases[] = {
    {"Unset", {}, "cannot open a display: DISPLAY and WAYLAND_DISPLAY are unset"},
    {"NoServer",
     {{"DISPLAY", "NONE"}},
     R"(cannot open a display: cannot connect to the X server at DISPLAY=NONE( \(.*\))?)"},
    {"Refused",
     {{"DISPLAY", "guarded"}, {"XAUTHORITY", "/nonexistent"}},
     R"(cannot open a display: cannot connect to the X server at DISPLAY=:\d+ \(.*\))"},
    {"WaylandWithoutCompositor",
     {{"QT_QPA_PLATFORM", "wayland"}},
     R"(cannot open a display: QT_QPA_PLATFORM=wayland, but WAYLAND_DISPLAY is unset( \(.*\))?)"},
    {"WaylandAtNoCompositor",
     {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-none"}},
     R"(cannot open a display: QT_QPA_PLATFORM=wayland, but no Wayland compositor answers at WAYLAND_DISPLAY=wayland-none( \(.*\))?)"},
};

void PrintTo(const NoDisplayCase& c, std::ostream* out)
{
    *out << c.name;
}

class NoDisplay : public StartFailure, public testing::WithParamInterface<NoDisplayCase> { };

TEST_P(NoDisplay, OneFatalLineAndStatusOne)
{
    const NoDisplayCase& c = GetParam();
    std::optional<GuardedXvfb> guarded;
    Environment environment = c.environment;
    std::string message = c.message;
    for (auto& [name, value] : environment) {
        if (name == "DISPLAY" && value == "guarded")
            value = guarded.emplace(dir_).display();
        if (name == "DISPLAY" && value == "NONE") {
            value = unusedDisplay();
            message = std::regex_replace(message, std::regex("NONE"), value);
        }
    }
    const FinishedProcess ended = run(environment);

    EXPECT_EQ(ended.status, 1) << ended.stderrText;
    EXPECT_EQ(ended.stdoutText, "Starting on GUI\n");
    const auto said = onlyFatalMessage(ended.stderrText);
    ASSERT_TRUE(said) << "not one fatal line:\n" << ended.stderrText;
    EXPECT_TRUE(std::regex_match(*said, std::regex(message))) << *said;
    EXPECT_EQ(said->find("Reinstall"), std::string::npos) << *said;
    EXPECT_EQ(leftHelpers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Settings, NoDisplay, testing::ValuesIn(noDisplayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- started from a desktop's menu

// A proxy that takes connections into its backlog and never answers: a fetch that goes on.
struct SilentProxy {
    int socket = -1;
    int port = 0;

    SilentProxy() { socket = listenOnLoopback(port); }
    ~SilentProxy() { close(socket); }
    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A session bus of the test's own, which starts nothing by activation: only the stand-in
// server, when there is one, owns the notifications' name.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& logs)
    {
        const fs::path config = logs / "bus.conf";
        writeFile(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                  "</policy></busconfig>\n");
        bus_ =
            ProcessGroup({.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                          .stderrPath = (logs / "dbus.log").string()});
        const auto address = readLine(bus_.leader(), 30s);
        if (!address || address->empty())
            throw std::runtime_error("dbus-daemon did not start: " + readFile(logs / "dbus.log"));
        address_ = *address;
    }
    const std::string& address() const { return address_; }

private:
    ProcessGroup bus_;
    std::string address_;
};

// Deadline: a proxy that never answers, and the program's deadline of 2 seconds.
enum class Failure { Fetch, NoDisplay, Deadline };

struct MenuCase {
    const char* name;
    Failure failure;
    Environment launch;  // the launcher's id, if any
    bool server;         // a notification server on the bus
    bool notified;       // a notification is expected
    bool removed;        // the X11 launch's end is expected
};

const MenuCase menuCases[] = {
    {"FetchFailsFromX11Menu",
     Failure::Fetch,
     {{"DESKTOP_STARTUP_ID", "launcher-1-host-rp-nowplaying_TIME42"}},
     true,
     true,
     true},
    {"NoDisplayFromX11Menu", Failure::NoDisplay, {{"DESKTOP_STARTUP_ID", "launcher 2 \"quoted\""}}, true, true, true},
    {"FetchFailsFromWaylandMenu", Failure::Fetch, {{"XDG_ACTIVATION_TOKEN", "token-3"}}, true, true, false},
    {"FetchFailsFromTerminal", Failure::Fetch, {}, true, false, false},
    {"NoDisplayFromTerminal", Failure::NoDisplay, {}, true, false, false},
    {"FetchFailsFromMenuWithoutServer", Failure::Fetch, {{"DESKTOP_STARTUP_ID", "launcher-4"}}, false, false, true},
    // The line of the deadline's watch, a thread of the program's, which tells the launcher too.
    {"DeadlineFromX11Menu", Failure::Deadline, {{"DESKTOP_STARTUP_ID", "launcher-5"}}, true, true, true},
};

void PrintTo(const MenuCase& c, std::ostream* out)
{
    *out << c.name;
}

class FromTheMenu : public StartFailure, public testing::WithParamInterface<MenuCase> { };

TEST_P(FromTheMenu, FailureSeenAndLaunchEnded)
{
    const MenuCase& c = GetParam();
    Xvfb x(dir_, 640, 480);
    PrivateBus bus(dir_);
    BackgroundProcess server;
    if (c.server) {
        server = startProcess({.argv = {NOTIFICATION_SERVER},
                               .setEnv = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                               .stderrPath = (dir_ / "notification-server.err").string()});
        ASSERT_EQ(readLine(server, 30s), "ready") << readFile(dir_ / "notification-server.err");
    }
    const Command onX = {.setEnv = {{"DISPLAY", x.display()}}, .stderrPath = (dir_ / "x-helper.err").string()};
    Command launchesCommand = onX;
    launchesCommand.argv = {X_HELPER, "launches"};
    BackgroundProcess launches = startProcess(launchesCommand);
    ASSERT_EQ(readLine(launches, 30s), "ready");
    Command windowsCommand = onX;
    windowsCommand.argv = {X_HELPER, "watch", "Radio Paradise Playing..."};
    BackgroundProcess windows = startProcess(windowsCommand);
    ASSERT_EQ(readLine(windows, 30s), "ready");

    // No display: a Wayland platform with no compositor, while the launcher's X server is there.
    Environment environment = {{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    environment.emplace_back("QT_QPA_PLATFORM", c.failure == Failure::NoDisplay ? "wayland" : "xcb");
    environment.insert(environment.end(), c.launch.begin(), c.launch.end());
    const SilentProxy silent;
    if (c.failure == Failure::Deadline)
        environment.emplace_back("HTTPS_PROXY", silent.url());
    const FinishedProcess ended =
        run(environment, c.failure == Failure::Deadline ? SHORT_DEADLINE_PROGRAM : RP_PROGRAM);

    // As without a launcher: the same output, status and line, and no window.
    EXPECT_EQ(ended.status, 1) << ended.stderrText;
    EXPECT_EQ(ended.stdoutText, "Starting on GUI\n");
    const auto said = onlyFatalMessage(ended.stderrText);
    ASSERT_TRUE(said) << "not one fatal line:\n" << ended.stderrText;
    EXPECT_TRUE(said->starts_with(c.failure == Failure::NoDisplay ? "cannot open a display: " : "Get \"https://"))
        << *said;
    EXPECT_EQ(readLine(windows, 300ms), std::nullopt) << "a window mapped";

    // The notification was sent before the program exited, and answered.
    const auto notified = c.server ? readLine(server, c.notified ? 5000ms : 300ms) : std::nullopt;
    if (c.notified) {
        ASSERT_TRUE(notified) << "no notification";
        EXPECT_EQ(*notified,
                  "notify rp-nowplaying\trp-nowplaying\tRP Now Playing could not start\t" + *said + "\trp-nowplaying");
    } else {
        EXPECT_EQ(notified, std::nullopt);
    }

    const auto removed = readLine(launches, c.removed ? 5000ms : 300ms);
    if (c.removed) {
        std::string id = c.launch.front().second;
        if (id.find_first_of(" \"\\") != std::string::npos)
            id = "\"" + std::regex_replace(id, std::regex(R"((["\\]))"), R"(\$1)") + "\"";
        EXPECT_EQ(removed, "startup remove: ID=" + id);
    } else {
        EXPECT_EQ(removed, std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Launchers, FromTheMenu, testing::ValuesIn(menuCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- telling the launcher, bounded

// A Unix socket that takes connections into its backlog and never answers, as a server that
// hangs; or, with hangUp, one that accepts each connection and closes it at once.
class UnixListener {
public:
    UnixListener(const std::string& name, bool hangUp)
    {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path, sizeof address.sun_path - 1);
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name.front() ? 1 : 0));
        bound_ = socket_ >= 0 && bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) == 0
            && listen(socket_, 16) == 0;
        if (bound_ && hangUp)
            hangingUp_ = std::jthread([this](const std::stop_token& stop) {
                while (!stop.stop_requested()) {
                    pollfd waiting{socket_, POLLIN, 0};
                    if (poll(&waiting, 1, 100) > 0)
                        close(accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC));
                }
            });
    }
    ~UnixListener()
    {
        hangingUp_ = {};
        close(socket_);
    }
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;
    bool bound() const { return bound_; }

private:
    int socket_ = -1;
    bool bound_ = false;
    std::jthread hangingUp_;
};

// An X server that never answers, at a display number of its own: libxcb tries the abstract
// socket of that name first.
std::pair<std::unique_ptr<UnixListener>, std::string> muteXServer()
{
    for (int number = 800; number < 900; ++number) {
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        if (fs::exists(name))
            continue;
        auto listener = std::make_unique<UnixListener>(std::string(1, '\0') + name, false);
        if (listener->bound())
            return {std::move(listener), ":" + std::to_string(number)};
    }
    throw std::runtime_error("no display number free for a mute X server");
}

enum class Peer { MuteX, MuteBus, BusHangsUp, SilentNotifications };

struct BoundCase {
    const char* name;
    Peer peer;
    Environment launch;
    bool toolkitOnX;      // the toolkit opens the display too, with the program's deadline of 2 seconds
    bool notified;        // the notification is sent
    std::string message;  // the fatal line's message starts so
};

const std::string refusedProxy = "Get \"https://api.radioparadise.com/api/now_playing\": proxy 127.0.0.1:";
const std::string toolkitHeld = "the toolkit did not open its window within 2 seconds";
const Environment fromX11 = {{"DESKTOP_STARTUP_ID", "launcher-6"}};
const Environment fromWayland = {{"XDG_ACTIVATION_TOKEN", "token-6"}};

const BoundCase boundCases[] = {
    {"MuteXServerFromX11", Peer::MuteX, fromX11, false, true, refusedProxy},
    {"MuteXServerFromWayland", Peer::MuteX, fromWayland, false, true, refusedProxy},
    {"MuteBusFromX11", Peer::MuteBus, fromX11, false, false, refusedProxy},
    {"MuteBusFromWayland", Peer::MuteBus, fromWayland, false, false, refusedProxy},
    {"BusHangsUpFromX11", Peer::BusHangsUp, fromX11, false, false, refusedProxy},
    {"BusHangsUpFromWayland", Peer::BusHangsUp, fromWayland, false, false, refusedProxy},
    {"SilentNotificationsFromX11", Peer::SilentNotifications, fromX11, false, true, refusedProxy},
    {"SilentNotificationsFromWayland", Peer::SilentNotifications, fromWayland, false, true, refusedProxy},
    // The toolkit itself hangs opening the display: the deadline's line, on the standard error the
    // program started with, though the toolkit's start points descriptor 2 elsewhere.
    {"ToolkitOnMuteXServerFromX11", Peer::MuteX, fromX11, true, true, toolkitHeld},
    {"ToolkitOnMuteXServerFromTerminal", Peer::MuteX, {}, true, false, toolkitHeld},
};

void PrintTo(const BoundCase& c, std::ostream* out)
{
    *out << c.name;
}

class TellingTheLauncher : public StartFailure, public testing::WithParamInterface<BoundCase> { };

TEST_P(TellingTheLauncher, EndsWithinItsBoundWithTheLineWritten)
{
    const BoundCase& c = GetParam();
    Environment environment = c.launch;
    environment.emplace_back("QT_QPA_PLATFORM", c.toolkitOnX ? "xcb" : "offscreen");
    // The offscreen platform's own warnings, which a slow start may meet, are not the line
    // looked at here.
    if (!c.toolkitOnX)
        environment.emplace_back("QT_LOGGING_RULES", "default.warning=false");
    std::unique_ptr<UnixListener> mute;
    std::optional<PrivateBus> bus;
    BackgroundProcess server;
    // From an X11 menu, with an X server that answers: the launch ends whatever the bus does.
    const bool endsOnX = !c.launch.empty() && c.launch.front().first == "DESKTOP_STARTUP_ID" && c.peer != Peer::MuteX;
    std::optional<Xvfb> x;
    BackgroundProcess launches;
    if (endsOnX) {
        x.emplace(dir_, 640, 480);
        launches = startProcess({.argv = {X_HELPER, "launches"},
                                 .setEnv = {{"DISPLAY", x->display()}},
                                 .stderrPath = (dir_ / "x-helper.err").string()});
        ASSERT_EQ(readLine(launches, 30s), "ready");
        environment.emplace_back("DISPLAY", x->display());
    }
    if (c.peer == Peer::MuteX) {
        auto [listener, display] = muteXServer();
        mute = std::move(listener);
        environment.emplace_back("DISPLAY", display);
    }
    if (c.peer == Peer::MuteBus || c.peer == Peer::BusHangsUp) {
        // Abstract, as a run's folder may be too long a path for a socket.
        const std::string name = "rp-nowplaying-test-bus-" + std::to_string(getpid());
        mute = std::make_unique<UnixListener>(std::string(1, '\0') + name, c.peer == Peer::BusHangsUp);
        ASSERT_TRUE(mute->bound());
        environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=" + name);
    } else {
        bus.emplace(dir_);
        Command serverCommand{.argv = {NOTIFICATION_SERVER},
                              .setEnv = {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}},
                              .stderrPath = (dir_ / "notification-server.err").string()};
        if (c.peer == Peer::SilentNotifications)
            serverCommand.argv.emplace_back("silent");
        server = startProcess(serverCommand);
        ASSERT_EQ(readLine(server, 30s), "ready") << readFile(dir_ / "notification-server.err");
        environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->address());
    }

    // Within run's own bound, which a hang would overstep.
    const FinishedProcess ended = run(environment, c.toolkitOnX ? SHORT_DEADLINE_PROGRAM : RP_PROGRAM);

    EXPECT_EQ(ended.status, 1) << ended.stderrText;
    const auto said = onlyFatalMessage(ended.stderrText);
    ASSERT_TRUE(said) << "not one fatal line:\n" << ended.stderrText;
    EXPECT_TRUE(said->starts_with(c.message)) << *said;
    if (bus) {
        const auto notified = readLine(server, c.notified ? 5000ms : 300ms);
        EXPECT_EQ(notified.has_value(), c.notified) << notified.value_or("");
        if (notified) {
            EXPECT_EQ(*notified,
                      "notify rp-nowplaying\trp-nowplaying\tRP Now Playing could not start\t" + *said
                          + "\trp-nowplaying");
        }
    }
    if (endsOnX) {
        EXPECT_EQ(readLine(launches, 5000ms), "startup remove: ID=" + c.launch.front().second);
    }
    EXPECT_EQ(leftHelpers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Peers, TellingTheLauncher, testing::ValuesIn(boundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a proxy's login, never shown

// Proxy URLs with a login that libcurl cannot parse or use, whose own words would quote the
// URL whole; and ones it can, refused. The password is "s3cret" and "Pw0rd" around the fault.
struct LoginCase {
    const char* name;
    std::string proxy;  // "{closed}" stands for a loopback port where nothing listens
    std::string cause;  // after "proxy ", "{variable}" for the variable's name
};

const LoginCase loginCases[] = {
    {"UnsupportedScheme", "ftp://alice:s3cretPw0rd@127.0.0.1:1", "from {variable}: the scheme ftp is not supported"},
    {"HashInPassword", "http://alice:s3cret#Pw0rd@127.0.0.1:1", "from {variable}: cannot be parsed as a URL"},
    {"SlashInPassword", "http://alice:s3cret/Pw0rd@127.0.0.1:1", "from {variable}: cannot be parsed as a URL"},
    {"QuestionMarkInPassword", "http://alice:s3cret?Pw0rd@127.0.0.1:1", "from {variable}: cannot be parsed as a URL"},
    {"AtInPassword", "http://alice:s3cret@Pw0rd@{closed}", "from {variable}: cannot be parsed as a URL"},
    {"TrailingSpace", "http://alice:s3cretPw0rd@127.0.0.1:1 ", "from {variable}: cannot be parsed as a URL"},
    {"PortTypo", "http://alice:s3cretPw0rd@127.0.0.1:99999", "from {variable}: cannot be parsed as a URL"},
    {"UnclosedBracket", "http://alice:s3cretPw0rd@[bad", "from {variable}: cannot be parsed as a URL"},
    {"EmptyHost", "http://alice:s3cretPw0rd@:1", "from {variable}: cannot be parsed as a URL"},
    {"Refused", "http://alice:s3cretPw0rd@{closed}", "{closed} from {variable}: Connection refused"},
    {"SocksRefused", "socks5h://alice:s3cretPw0rd@{closed}", "{closed} from {variable}: Connection refused"},
};

void PrintTo(const LoginCase& c, std::ostream* out)
{
    *out << c.name;
}

using LoginRow = std::tuple<LoginCase, const char*>;

class ProxyLogin : public StartFailure, public testing::WithParamInterface<LoginRow> { };

TEST_P(ProxyLogin, NowhereOnStandardErrorNorInTheNotification)
{
    const auto& [c, variable] = GetParam();
    PrivateBus bus(dir_);
    BackgroundProcess server = startProcess({.argv = {NOTIFICATION_SERVER},
                                             .setEnv = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                                             .stderrPath = (dir_ / "notification-server.err").string()});
    ASSERT_EQ(readLine(server, 30s), "ready") << readFile(dir_ / "notification-server.err");
    const std::string closed = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    const auto filled = [&](std::string text) {
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{"{closed}", closed}, {"{variable}", variable}})
            if (const auto at = text.find(from); at != std::string::npos)
                text.replace(at, from.size(), to);
        return text;
    };

    // Started from a Wayland menu, on a platform that needs no display: the fetch's failure is
    // the line, and the notification's body.
    const FinishedProcess ended = runProcess(isolated({RP_PROGRAM},
                                                      {{variable, filled(c.proxy)},
                                                       {"XDG_ACTIVATION_TOKEN", "token-5"},
                                                       {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                       {"QT_QPA_PLATFORM", "offscreen"},
                                                       // The offscreen platform's own warnings,
                                                       // which a slow start may meet, are not
                                                       // the line looked at here.
                                                       {"QT_LOGGING_RULES", "default.warning=false"},
                                                       {"XDG_RUNTIME_DIR", runtimeDir_.string()},
                                                       {"LC_ALL", "C.UTF-8"},
                                                       {"TZ", "UTC0"}}),
                                             60s);
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.status, 1) << ended.stderrText;
    const auto notified = readLine(server, 5000ms);
    for (const char* secret : {"s3cret", "Pw0rd"}) {
        EXPECT_EQ(ended.stderrText.find(secret), std::string::npos) << ended.stderrText;
        EXPECT_EQ(notified.value_or("").find(secret), std::string::npos) << *notified;
    }
    const auto said = onlyFatalMessage(ended.stderrText);
    ASSERT_TRUE(said) << "not one fatal line:\n" << ended.stderrText;
    EXPECT_EQ(*said, "Get \"https://api.radioparadise.com/api/now_playing\": proxy " + filled(c.cause));
    ASSERT_TRUE(notified) << "no notification";
    EXPECT_EQ(*notified,
              "notify rp-nowplaying\trp-nowplaying\tRP Now Playing could not start\t" + *said + "\trp-nowplaying");
}

INSTANTIATE_TEST_SUITE_P(Urls, ProxyLogin,
                         testing::Combine(testing::ValuesIn(loginCases), testing::Values("HTTPS_PROXY", "https_proxy")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

}  // namespace
