// SPDX-License-Identifier: MIT
// A test's own session: Xvfb, the stand-in station and its proxy, and the program cut off
// from the developer's desktop.

#include "tests/support/session.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <stdexcept>

// Starts the servers a test runs against, stops them again, and builds a cleaned environment for
// the program under test. A server's constructor returns only once the server has reported its
// port or display number, and throws with its stderr otherwise. The station comes up first,
// because the proxy's route holds the station's port; the proxy's environment() can then be handed
// to startProgram, which passes it through isolated. ProcessGroup ends a whole group when
// destroyed or when another is moved in.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string fixtures = SESSION_FIXTURES;

// Reaps the group's members that have been handed to this process; true once none is left.
bool reapGroup(pid_t group)
{
    int status = 0;
    // Zombies still count as members of the group, so they are collected before the probe below;
    // signal 0 only tests whether a member exists.
    while (waitpid(-group, &status, WNOHANG) > 0) { }
    return kill(-group, 0) != 0 && errno == ESRCH;
}

// A fixture server's "ready PORT" line; throws, with its stderr, when none comes.
int readyPort(BackgroundProcess& server, const std::string& name, const fs::path& stderrFile)
{
    const auto port = readReadyPort(server, 30s);
    if (!port)
        throw std::runtime_error(name + " did not start: " + readFile(stderrFile));
    return *port;
}

}  // namespace

ProcessGroup::ProcessGroup(Command command)
{
    // Daemons that leave their group leader (dbus activation forks twice) are reparented here,
    // not to init, so that the test can reap them and know they are gone.
    [[maybe_unused]] static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    // setsid(1) makes its process the leader of a new session and group, then execs in place.
    command.argv.insert(command.argv.begin(), SETSID_PROGRAM);
    leader_ = startProcess(command);
}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept
{
    // The group held so far is stopped first; overwriting leader_ would lose the only record of
    // its id.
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
    const pid_t group = leader_.pid;
    // A negated pid of 0 would signal the test's own group, and one of -1 would signal process 1.
    if (group <= 0)
        return;
    kill(-group, SIGTERM);
    stopProcess(leader_);
    // The group id stays valid while any member is left, even with the leader gone. Members get 3
    // s to end after SIGTERM, then SIGKILL and up to 2 s more to be reaped.
    if (!waitFor([group] { return reapGroup(group); }, 3s)) {
        kill(-group, SIGKILL);
        waitFor([group] { return reapGroup(group); }, 2s);
    }
    // Makes a second stop(), such as the destructor's, do nothing, as the system may have given
    // the number to another process by then.
    leader_.pid = -1;
}

Xvfb::Xvfb(const fs::path& logs, int width, int height)
{
    fs::create_directories(logs);
    const fs::path log = logs / "xvfb.log";
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // setsid and setpriv both exec in place, so the leader's pid ends up being Xvfb itself. With
    // -displayfd 1 it picks a free display and writes the number to stdout; -noreset keeps it from
    // resetting when its last client leaves.
    server_ = ProcessGroup({.argv = {SETPRIV_PROGRAM, "--pdeathsig", "TERM", XVFB_PROGRAM, "-displayfd", "1", "-screen",
                                     "0", screen, "-dpi", "96", "-nolisten", "tcp", "-noreset"},
                            .stderrPath = log.string()});
    const auto number = readLine(server_.leader(), 30s);
    // Throwing here still destroys server_, an already built member, so a server that hangs is
    // stopped too.
    if (!number || number->empty())
        throw std::runtime_error("Xvfb did not start: " + readFile(log));
    display_ = ":" + *number;
}

const fs::path& certificateDirectory()
{
    static const fs::path directory = SESSION_CERTS;
    return directory;
}

Station::Station(const fs::path& logs, const StationSetup& setup)
    : requestLog_(logs / "station-requests.log")
    , headLog_(logs / "station-heads.log")
{
    const std::string& certificate = setup.certificate;
    // Certificates that share a key share the part before the first dash: "leaf2-chain" uses
    // leaf2.key. Without a dash find returns npos, and "server" uses server.key.
    const std::string key = certificate.substr(0, certificate.find('-'));
    const fs::path& certificates = certificateDirectory();
    std::vector<std::string> argv = {SESSION_PYTHON, fixtures + "/station.py"};
    argv.insert(argv.end(), {"--cert", (certificates / (certificate + ".pem")).string()});
    argv.insert(argv.end(), {"--key", (certificates / (key + ".key")).string()});
    argv.insert(argv.end(), {"--log", requestLog_.string(), "--log-heads", headLog_.string()});
    if (!setup.answer.empty()) {
        // Written before the station starts, so that the file is there whenever it is read.
        writeFile(logs / "answer.json", setup.answer);
        argv.insert(argv.end(), {"--answer", (logs / "answer.json").string()});
    }
    if (!setup.path.empty())
        argv.insert(argv.end(), {"--path", setup.path});
    argv.insert(argv.end(), setup.options.begin(), setup.options.end());
    const fs::path errors = logs / "station.err";
    server_ = startProcess({.argv = argv, .stderrPath = errors.string()});
    port_ = readyPort(server_, "the station", errors);
}

ConnectProxy::ConnectProxy(const fs::path& logs, int stationPort)
    : requestLog_(logs / "proxy-requests.log")
    , headLog_(logs / "proxy-heads.log")
{
    const fs::path errors = logs / "proxy.err";
    server_ = startProcess({.argv = {SESSION_PYTHON, fixtures + "/connect_proxy.py", "--route",
                                     "api.radioparadise.com:443=127.0.0.1:" + std::to_string(stationPort), "--log",
                                     requestLog_.string(), "--log-heads", headLog_.string()},
                            .stderrPath = errors.string()});
    port_ = readyPort(server_, "the proxy", errors);
}

Environment ConnectProxy::environment() const
{
    return throughProxy(port_);
}

Environment throughProxy(int proxyPort)
{
    return {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxyPort)},
            {"SSL_CERT_FILE", (certificateDirectory() / "ca.pem").string()}};
}

// station_ has to stay declared before proxy_: members are built in that order, and the proxy's
// constructor reads the station's port.
StationBehindProxy::StationBehindProxy(const fs::path& logs, const StationSetup& setup)
    : station_(logs, setup)
    , proxy_(logs, station_.port())
{ }

Command isolated(std::vector<std::string> argv, const Environment& environment)
{
    static const std::set<std::string> kept = {"PATH",          "TZ",           "ASAN_OPTIONS",
                                               "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
    // A home of the run's own, empty: nothing of the user's icons, fonts or settings.
    static const std::string home = [] {
        const fs::path made = fs::path(scratch()) / "home";
        fs::create_directories(made);
        return made.string();
    }();
    Command command{.argv = std::move(argv)};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name = std::string(*entry).substr(0, std::string(*entry).find('='));
        if (!kept.contains(name))
            command.unsetEnv.push_back(name);
    }
    // Under ThreadSanitizer: Qt, GLib and libxcb are not instrumented and their own locks are
    // invisible to it, so memory they hand between their threads would look racy. Only the
    // program's own code is checked, unless the caller says otherwise.
    std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
    if (tsan.find("ignore_noninstrumented_modules") == std::string::npos)
        tsan += tsan.empty() ? "ignore_noninstrumented_modules=1" : ":ignore_noninstrumented_modules=1";
    command.setEnv = {{"LANG", "C.UTF-8"}, {"HOME", home}, {"TSAN_OPTIONS", tsan}};
    command.setEnv.insert(command.setEnv.end(), environment.begin(), environment.end());
    return command;
}

BackgroundProcess startProgram(const fs::path& program, const Environment& environment, const fs::path& stderrFile)
{
    Command command = isolated({program.string()}, environment);
    command.stderrPath = stderrFile.string();
    return startProcess(command);
}

fs::path runDir(const fs::path& runs)
{
    // Null outside a running test, so runDir must be called from within one.
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterized tests have slashes in their names, which would nest directories:
    // Bounds/Overstepped with AtTheEdgeOfEachBound/HeadAtTheBound becomes
    // Bounds_Overstepped.AtTheEdgeOfEachBound_HeadAtTheBound.
    for (char& c : name)
        if (c == '/')
            c = '_';
    const fs::path dir = runs / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

fs::path makeRuntimeDir(const fs::path& parent)
{
    const fs::path dir = parent / "runtime";
    // Makes one level only, so the parent must exist; a directory already there is accepted.
    fs::create_directory(dir);
    // Set explicitly because the mode at creation depends on the umask; replace also drops bits an
    // existing directory had.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    return dir;
}
