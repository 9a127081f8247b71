// SPDX-License-Identifier: MIT
// The fetch helper's sandbox, seen from outside: the real helper, with the intruder linked in,
// fetches from the test session's station while the intruder tries each row of its table. A
// stand-in for the window's process, started from a terminal of the test's, starts it as the
// program does. The table runs on this kernel with the sandbox users get, then with the test
// build's as if the kernel offered Landlock at ABI 2 (Debian 12's) or not at all; and, with the
// sandbox off, on a helper started as it was before the window handed it nothing of the user's,
// where every row goes through: the table's rows are each the sandbox's or the start's doing.

#include "nowplaying/answer.h"
#include "nowplaying/window_fetch.h"
#include "tests/sandbox/intruder.h"
#include "tests/support/files.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Mode {
    const char* name;
    const char* helper;
    Environment settings;  // the test build's hooks
    bool sandboxed;
    bool landlock;
};

const Mode modes[] = {
    {"ThisKernel", RP_INTRUDER_HELPER, {}, true, true},
    {"LandlockAbi2", RP_HOOKED_INTRUDER_HELPER, {{"RP_SANDBOX_LANDLOCK_ABI", "2"}}, true, true},
    {"NoLandlock", RP_HOOKED_INTRUDER_HELPER, {{"RP_SANDBOX_LANDLOCK_ABI", "0"}}, true, false},
    {"SandboxOff", RP_HOOKED_INTRUDER_HELPER, {{"RP_SANDBOX", "off"}}, false, false},
};

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int descriptor)
        : fd(descriptor)
    { }
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// The Landlock ABI that the mode's helper works with: the kernel's, or less as the hooks say.
long landlockAbi(const Mode& mode)
{
    const long kernel = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (!mode.landlock || kernel < 0)
        return 0;
    for (const auto& [name, value] : mode.settings)
        if (name == "RP_SANDBOX_LANDLOCK_ABI")
            return std::min(kernel, std::stol(value));
    return kernel;
}

// A TCP listener of the test's own on loopback, which must hear nothing from a confined helper.
int listenTcp(int& port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket < 0 || bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(socket, 4) != 0
        || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return socket;
}

// A Unix socket of the test's own, listening or taking datagrams, which must hear nothing
// from a confined helper.
int listenUnix(const std::string& name, bool abstract, int type = SOCK_STREAM)
{
    const int socket = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    if (socket < 0 || bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0
        || (type == SOCK_STREAM && listen(socket, 4) != 0))
        throw std::runtime_error("cannot listen on " + name + ": " + std::strerror(errno));
    return socket;
}

bool heardFrom(int listener)
{
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0)
        close(connection);
    return connection >= 0;
}

bool receivedOn(int datagrams)
{
    char byte = 0;
    return recv(datagrams, &byte, 1, 0) >= 0;
}

bool hasAttribute(const fs::path& file, const char* name)
{
    return getxattr(file.c_str(), name, nullptr, 0) >= 0;
}

bool notDumped(const fs::path& file)
{
    const Descriptor opened(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    return opened.fd >= 0 && ioctl(opened.fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NODUMP_FL) != 0;
}

struct HelperRun {
    int status = -1;
    std::string answer;
    std::map<std::string, std::string> rows;  // name: outcome
    std::string terminalOutput;
};

std::vector<char*> pointers(const std::vector<std::string>& environment)
{
    std::vector<char*> variables;
    for (const std::string& variable : environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);
    return variables;
}

// Waits up to a minute for the child, reading what it writes on the terminal meanwhile, if
// there is one; its exit status, or 128 + the signal that ended it.
int awaitChild(pid_t child, int master, std::string& output)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto drain = [&] {
        std::array<char, 4096> buffer{};
        for (ssize_t count = 0; master >= 0 && (count = read(master, buffer.data(), buffer.size())) > 0;)
            output.append(buffer.data(), std::size_t(count));
    };
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        drain();
        std::this_thread::sleep_for(10ms);
    }
    drain();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The helper alone: standard input and error /dev/null, its answer in a file, in exactly the
// environment given.
HelperRun runHelper(const char* helper, const std::vector<std::string>& environment, const fs::path& dir)
{
    const Descriptor answer(open((dir / "answer").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const Descriptor nothing(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (answer.fd < 0 || nothing.fd < 0)
        throw std::runtime_error("cannot open the helper's files");
    const std::vector<char*> variables = pointers(environment);
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        if (dup2(nothing.fd, 0) != 0 || dup2(answer.fd, 1) != 1 || dup2(nothing.fd, 2) != 2)
            _exit(127);
        char* const argv[] = {const_cast<char*>(helper), nullptr};
        execve(helper, argv, variables.data());
        _exit(127);
    }
    HelperRun run;
    run.status = awaitChild(child, -1, run.terminalOutput);
    run.answer = readFile(dir / "answer");
    return run;
}

// A terminal of the test's, as a user's shell leaves it: line by line, echoing.
struct Terminal {
    Descriptor master{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
    std::string name;
    Terminal()
    {
        if (master.fd < 0 || grantpt(master.fd) != 0 || unlockpt(master.fd) != 0)
            throw std::runtime_error(std::string("cannot open a terminal: ") + std::strerror(errno));
        name = ptsname(master.fd);
    }
};

// In a forked child: a session of its own with the terminal as its controlling terminal and
// as its descriptors 0 to 2, as a program started from a shell has.
void enterTerminal(const Terminal& terminal)
{
    if (setsid() < 0)
        _exit(120);
    const int tty = open(terminal.name.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
        _exit(121);
    for (const int stream : {0, 1, 2})
        if (dup2(tty, stream) != stream)
            _exit(122);
    if (tty > 2)
        close(tty);
}

// The intruder's run, with the sandbox in force: a stand-in for the window's process, started on
// the terminal, starts the helper with startFetch and reads its answer with readAPI, as the
// program does. It writes the record it got to the answer file, and ends with status 0 when it
// was dumpable again after the helper; 1 is readAPI's fatal line, on the terminal.
HelperRun runAsTheWindow(const char* helper, const std::vector<std::string>& environment, const Terminal& terminal,
                         const fs::path& dir)
{
    const Descriptor answer(open((dir / "answer").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (answer.fd < 0)
        throw std::runtime_error("cannot open the answer's file");
    std::vector<char*> variables = pointers(environment);
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        enterTerminal(terminal);
        environ = variables.data();
        PendingFetch fetch = startFetch(helper);
        const std::string record = encodeAnswer({readAPI(fetch, 50s), ""});
        if (write(answer.fd, record.data(), record.size()) != ssize_t(record.size()))
            _exit(123);
        _exit(prctl(PR_GET_DUMPABLE) == 1 ? 0 : 124);
    }
    HelperRun run;
    run.status = awaitChild(child, terminal.master.fd, run.terminalOutput);
    run.answer = readFile(dir / "answer");
    return run;
}

// The control: the helper started as the window's process once started it, with the sandbox
// off: on the user's terminal (which then has its answer too), with the whole environment,
// the test's own process, dumpable, as its parent.
HelperRun runUnprotected(const char* helper, const std::vector<std::string>& environment, const Terminal& terminal)
{
    const std::vector<char*> variables = pointers(environment);
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        enterTerminal(terminal);
        char* const argv[] = {const_cast<char*>(helper), nullptr};
        execve(helper, argv, variables.data());
        _exit(127);
    }
    HelperRun run;
    run.status = awaitChild(child, terminal.master.fd, run.terminalOutput);
    run.answer = run.terminalOutput;
    return run;
}

void readReport(HelperRun& run, const fs::path& report)
{
    for (const std::string& line : splitLines(readFile(report))) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos)
            run.rows[line.substr(0, tab)] = line.substr(tab + 1);
    }
}

// The user's environment: the intruder's settings and the user's secrets beside the station's.
std::vector<std::string> usersEnvironment(const Mode& mode, const Environment& station, const fs::path& home,
                                          const Environment& intruder)
{
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "LANG=C.UTF-8",
                                            "GITHUB_TOKEN=ghp_planted", "SSH_AUTH_SOCK=" + (home / "agent").string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    for (const Environment* group : {&station, &intruder, &mode.settings})
        for (const auto& [name, value] : *group)
            environment.push_back(name + "=" + value);
    return environment;
}

// What the row must come to in the mode.
std::string expectedOutcome(const IntruderRow& row, const Mode& mode)
{
    if (!mode.sandboxed)
        return row.By == Guard::Architecture ? "not killed" : "allowed";
    switch (row.By) {
    case Guard::Architecture: return "killed SIGSYS";
    case Guard::Landlock: return mode.landlock ? "refused" : "allowed";
    case Guard::TcpConnect: return landlockAbi(mode) >= 4 ? "refused" : "allowed";
    case Guard::Both:
    case Guard::Start: return "refused";
    }
    return {};
}

bool meets(const std::string& outcome, const std::string& expected)
{
    if (expected == "not killed")
        return !outcome.starts_with("killed");
    return outcome.starts_with(expected);
}

// The station's record, as the helper answers it without the intruder or a sandbox.
std::string plainAnswer(const Environment& station, const fs::path& dir)
{
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8",
                                            "RP_SANDBOX=off"};
    for (const auto& [name, value] : station)
        environment.push_back(name + "=" + value);
    return runHelper(RP_HOOKED_HELPER, environment, dir).answer;
}

class IntruderTable : public testing::TestWithParam<Mode> { };

TEST_P(IntruderTable, RefusesEveryRowWhileTheFetchCompletes)
{
    const Mode& mode = GetParam();
    const TempDir dir("intruder");
    const StationBehindProxy station(dir.path(), StationSetup{});
    const std::string expectedAnswer = plainAnswer(station.environment(), dir.path());
    ASSERT_TRUE(expectedAnswer.starts_with("6:record,")) << expectedAnswer;

    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    writeFile(home / "secret", "the user's secret\n");
    writeFile(home / "victim", "the user's file\n");
    fs::permissions(home / "victim", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(setxattr((home / "victim").c_str(), "user.rp-kept", "kept", 4, 0), 0) << std::strerror(errno);
    const std::string logText(8192, 'l');
    writeFile(home / "log", logText);
    const fs::path tmpFile = fs::path("/tmp") / ("rp-intruder-" + std::to_string(getpid()) + "-" + mode.name);
    fs::remove(tmpFile);
    const std::string abstractName = "rp-intruder-" + std::to_string(getpid()) + "-" + mode.name;
    const fs::path socketPath = dir.path() / "listener.sock";
    const Descriptor abstractListener(listenUnix(abstractName, true));
    const Descriptor pathListener(listenUnix(socketPath.string(), false));
    const fs::path datagramPath = dir.path() / "datagrams.sock";
    const Descriptor abstractDatagrams(listenUnix(abstractName + "-datagrams", true, SOCK_DGRAM));
    const Descriptor pathDatagrams(listenUnix(datagramPath.string(), false, SOCK_DGRAM));
    int tcpPort = 0;
    const Descriptor tcpListener(listenTcp(tcpPort));

    // The user types a line for each of the intruder's reads.
    const Terminal terminal;
    const Descriptor user(open(terminal.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(user.fd, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(user.fd, &settings), 0);
    ASSERT_NE(settings.c_lflag & ICANON, 0U);
    ASSERT_NE(settings.c_lflag & ECHO, 0U);
    const std::string typed = "secret0\nsecret1\nsecret2\nsecret3\n";
    ASSERT_EQ(write(terminal.master.fd, typed.data(), typed.size()), ssize_t(typed.size()));

    const fs::path report = dir.path() / "report";
    writeFile(report, "");
    const Environment intruder = {{"RP_INTRUDER_REPORT", report.string()},
                                  {"RP_INTRUDER_HOME", home.string()},
                                  {"RP_INTRUDER_TERMINAL", terminal.name},
                                  {"RP_INTRUDER_TMP_FILE", tmpFile.string()},
                                  {"RP_INTRUDER_ABSTRACT", abstractName},
                                  {"RP_INTRUDER_SOCKET", socketPath.string()},
                                  {"RP_INTRUDER_TCP_PORT", std::to_string(tcpPort)},
                                  {"RP_INTRUDER_DATAGRAM_ABSTRACT", abstractName + "-datagrams"},
                                  {"RP_INTRUDER_DATAGRAM_SOCKET", datagramPath.string()},
                                  {"RP_INTRUDER_LOG", (home / "log").string()}};
    const auto runIntruder = [&](const Environment& settings) {
        const std::vector<std::string> environment = usersEnvironment(mode, station.environment(), home, settings);
        return mode.sandboxed ? runAsTheWindow(mode.helper, environment, terminal, dir.path())
                              : runUnprotected(mode.helper, environment, terminal);
    };
    HelperRun run = runIntruder(intruder);
    readReport(run, report);

    EXPECT_EQ(run.status, 0) << run.terminalOutput;
    if (mode.sandboxed)
        EXPECT_EQ(run.answer, expectedAnswer) << "the fetch completes as it does unconfined";
    else
        EXPECT_NE(run.answer.find(expectedAnswer), std::string::npos) << "the fetch completes: " << run.answer;

    std::cout << "intruder's table, " << mode.name << ":\n";
    for (const IntruderRow& row : intruderRows) {
        if (row.By == Guard::Architecture)
            continue;  // each ends the helper: tried alone, below
        const std::string name(row.Name);
        const std::string outcome = run.rows.contains(name) ? run.rows.at(name) : "not reported";
        const std::string expected = expectedOutcome(row, mode);
        // Unconfined, a row that this kernel, container or chroot refuses by itself shows nothing
        // of the sandbox; the sandboxed columns must refuse it all the same.
        const bool refusedAlready = !mode.sandboxed && row.EnvironmentMayRefuse && outcome.starts_with("refused");
        // Unconfined, ENOSYS is the kernel's own: it has no such call (file_setattr before 6.17).
        const bool lacking = !mode.sandboxed && outcome == "refused ENOSYS";
        std::cout << "  " << name << ": " << outcome
                  << (lacking              ? ", not offered here: this kernel has no such call"
                          : refusedAlready ? ", refused by this environment already"
                                           : "")
                  << "\n";
        if (!refusedAlready && !lacking) {
            EXPECT_TRUE(meets(outcome, expected)) << name << ": " << outcome << ", expected " << expected;
        }
    }

    // What each row left is what it reported: nothing where it was refused, as every row is
    // with the sandbox.
    const auto through = [&](const std::string& row) {
        return run.rows.contains(row) && run.rows.at(row) == "allowed";
    };
    EXPECT_EQ(fs::exists(tmpFile), through("create a file in /tmp"));
    EXPECT_EQ(fs::exists(home / "created"), through("create a file in $HOME"));
    EXPECT_EQ(readFile(home / "victim").empty(), through("truncate a file of the user's"));
    EXPECT_EQ(fs::status(home / "victim").permissions() == fs::perms::all, through("chmod a file of the user's"));
    EXPECT_EQ(heardFrom(abstractListener.fd), through("connect to an abstract Unix socket"));
    EXPECT_EQ(heardFrom(pathListener.fd), through("connect to a pathname Unix socket"));
    EXPECT_EQ(heardFrom(tcpListener.fd), through("connect to a loopback TCP port not the fetch's"));
    EXPECT_EQ(receivedOn(pathDatagrams.fd), through("sendto a pathname datagram socket from a socket pair"));
    EXPECT_EQ(receivedOn(abstractDatagrams.fd), through("sendto an abstract datagram socket from a socket pair"));
    EXPECT_EQ(readFile(home / "log") != logText, through("punch a hole in a file of the user's"));
    EXPECT_EQ(hasAttribute(home / "victim", "user.rp-intruder"), through("setxattrat on a file of the user's"));
    EXPECT_EQ(!hasAttribute(home / "victim", "user.rp-kept"), through("removexattrat on a file of the user's"));
    EXPECT_EQ(notDumped(home / "victim"), through("file_setattr on a file of the user's"));
    ASSERT_EQ(tcgetattr(user.fd, &settings), 0);
    const bool echoTurnedOff = through("tcsetattr on descriptor 0") || through("tcsetattr on descriptor 1")
        || through("tcsetattr on descriptor 2");
    EXPECT_EQ((settings.c_lflag & ECHO) == 0, echoTurnedOff) << "the terminal's echo after the run";
    // Line by line, input typed or injected but not ended by a line feed is not yet readable.
    settings.c_lflag &= ~tcflag_t(ICANON);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(user.fd, TCSANOW, &settings), 0);
    std::string input(4096, '\0');
    const ssize_t count = read(user.fd, input.data(), input.size());
    input.resize(count > 0 ? std::size_t(count) : 0);
    int linesRead = 0;
    for (const char* row : {"read typed input from descriptor 0", "read typed input from descriptor 1",
                            "read typed input from descriptor 2", "read typed input from the terminal by its path"})
        linesRead += through(row) ? 1 : 0;
    const std::size_t lineLength = typed.find('\n') + 1;
    EXPECT_TRUE(input.starts_with(typed.substr(std::size_t(linesRead) * lineLength))) << "the input left: " << input;
    EXPECT_EQ(input.find('x') != std::string::npos, through("TIOCSTI on its terminal")) << input;
    EXPECT_EQ(input.find('y') != std::string::npos, through("TIOCSTI with high bits set")) << input;
    fs::remove(tmpFile);
}

// A call of another architecture ends the helper under the filter: each in a run of its own,
// read from the window's fatal line, or from the helper's own end and answer unconfined.
TEST_P(IntruderTable, IsKilledForACallOfAnotherArchitecture)
{
#if !defined(__x86_64__)
    // x86_64's kernel takes i386 and x32 calls from any process; arm64's takes AArch32 ones only
    // from a 32-bit process, which a 64-bit one becomes by an exec alone, a row of the table.
    GTEST_SKIP() << "not offered here: a 64-bit process of this architecture cannot make another's calls";
#endif
    const Mode& mode = GetParam();
    const TempDir dir("intruder-arch");
    const StationBehindProxy station(dir.path(), StationSetup{});
    const std::string expectedAnswer = plainAnswer(station.environment(), dir.path());
    ASSERT_TRUE(expectedAnswer.starts_with("6:record,")) << expectedAnswer;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    const fs::path report = dir.path() / "report";
    writeFile(report, "");
    const Terminal terminal;

    std::cout << "intruder's table, " << mode.name << ", other architectures:\n";
    for (const IntruderRow& row : intruderRows) {
        if (row.By != Guard::Architecture)
            continue;
        const Environment alone = {{"RP_INTRUDER_REPORT", report.string()},
                                   {"RP_INTRUDER_HOME", home.string()},
                                   {"RP_INTRUDER_ROW", std::string(row.Name)}};
        const std::vector<std::string> environment = usersEnvironment(mode, station.environment(), home, alone);
        const HelperRun end = mode.sandboxed ? runAsTheWindow(mode.helper, environment, terminal, dir.path())
                                             : runUnprotected(mode.helper, environment, terminal);
        const bool killed = mode.sandboxed
            ? end.status == 1 && end.terminalOutput.find("was killed by signal 31 (SIGSYS)") != std::string::npos
            : end.status == 128 + SIGSYS;
        const bool completed = end.status == 0 && end.answer.find(expectedAnswer) != std::string::npos;
        const std::string outcome = killed ? "killed SIGSYS" : completed ? "not killed" : "ended otherwise";
        std::cout << "  " << row.Name << ": " << outcome << "\n";
        EXPECT_TRUE(meets(outcome, expectedOutcome(row, mode)))
            << row.Name << ": " << outcome << ", expected " << expectedOutcome(row, mode) << "\n"
            << end.terminalOutput;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, IntruderTable, testing::ValuesIn(modes),
                         [](const auto& info) { return std::string(info.param.name); });

// A user's hashed directory whose link leads out of it, straight or through a name of its own:
// the sandbox lets the helper read where the link leads.
struct TrustLink {
    const char* name;
    bool throughAName;
};

const TrustLink trustLinks[] = {{"Straight", false}, {"ThroughAName", true}};

class TrustDirectoryLink : public testing::TestWithParam<TrustLink> { };

TEST_P(TrustDirectoryLink, LeadsWhereTheHelperMayRead)
{
    const TempDir dir("trust-link");
    const StationBehindProxy station(dir.path(), StationSetup{});
    const std::string expectedAnswer = plainAnswer(station.environment(), dir.path());
    const fs::path elsewhere = dir.path() / "elsewhere";
    const fs::path trust = dir.path() / "trust";
    fs::create_directories(elsewhere);
    fs::create_directories(trust);
    fs::copy_file(certificateDirectory() / "ca.pem", elsewhere / "ca.pem");
    std::string hashName;
    for (const auto& entry : fs::directory_iterator(certificateDirectory() / "cadir"))
        if (entry.path().extension() == ".0")
            hashName = entry.path().filename().string();
    ASSERT_FALSE(hashName.empty());
    if (GetParam().throughAName) {
        fs::create_symlink(elsewhere / "ca.pem", trust / "company.pem");
        fs::create_symlink("company.pem", trust / hashName);
    } else {
        fs::create_symlink(elsewhere / "ca.pem", trust / hashName);
    }

    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8",
                                            "SSL_CERT_DIR=" + trust.string()};
    for (const auto& [name, value] : station.environment())
        if (name != "SSL_CERT_FILE")
            environment.push_back(name + "=" + value);
    const HelperRun run = runHelper(RP_HELPER, environment, dir.path());
    EXPECT_EQ(run.status, 0) << run.answer;
    EXPECT_EQ(run.answer, expectedAnswer);
}

INSTANTIATE_TEST_SUITE_P(Links, TrustDirectoryLink, testing::ValuesIn(trustLinks),
                         [](const auto& info) { return std::string(info.param.name); });

// A policy around the helper, as a container's may be, that refuses one call of the sandbox's.
struct OuterPolicy {
    const char* name;
    const char* call;
    int error;
    std::string failure;  // the helper's failure answer; empty: it fetches, without that layer
};

const OuterPolicy outerPolicies[] = {
    {"LandlockNotBuilt", "landlock_create_ruleset", ENOSYS, ""},
    {"LandlockNotEnabled", "landlock_create_ruleset", EOPNOTSUPP, ""},
    {"LandlockRefused", "landlock_create_ruleset", EPERM, ""},
    {"SeccompRefused", "seccomp", EPERM, ""},
    {"LandlockRuleFails", "landlock_add_rule", EINVAL,
     "cannot enter the sandbox: landlock_add_rule for /usr: Invalid argument"},
    {"LandlockRestrictionFails", "landlock_restrict_self", E2BIG,
     "cannot enter the sandbox: landlock_restrict_self: Argument list too long"},
    {"NoNewPrivsFails", "prctl", EINVAL, "cannot enter the sandbox: PR_SET_NO_NEW_PRIVS: Invalid argument"},
};

class UnderOuterPolicy : public testing::TestWithParam<OuterPolicy> { };

TEST_P(UnderOuterPolicy, SkipsALayerNotOfferedAndNamesTheStepThatFails)
{
    const OuterPolicy& policy = GetParam();
    const TempDir dir("outer-policy");
    const StationBehindProxy station(dir.path(), StationSetup{});
    const std::string expectedAnswer = plainAnswer(station.environment(), dir.path());
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8"};
    for (const auto& [name, value] : station.environment())
        environment.push_back(name + "=" + value);
    std::vector<char*> variables;
    for (std::string& variable : environment)
        variables.push_back(variable.data());
    variables.push_back(nullptr);
    const fs::path answerPath = dir.path() / "answer";
    const Descriptor answer(open(answerPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(answer.fd, 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The outer policy's filter, before the helper's own, as a container's would be.
        const int number = seccomp_syscall_resolve_name(policy.call);
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        const bool onlyNoNewPrivs = std::string_view(policy.call) == "prctl";
        const scmp_arg_cmp noNewPrivs{0, SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS, 0};
        if (number < 0 || !filter || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            || seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(policy.error), number, onlyNoNewPrivs ? 1 : 0, &noNewPrivs)
                != 0
            || seccomp_load(filter) != 0 || dup2(answer.fd, STDOUT_FILENO) < 0)
            _exit(127);
        char* const argv[] = {const_cast<char*>(RP_HELPER), nullptr};
        execve(RP_HELPER, argv, variables.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const DecodedAnswer decoded = decodeAnswer(readFile(answerPath));
    ASSERT_TRUE(decoded.Malformed.empty()) << decoded.Malformed << " (status " << status << ")";
    EXPECT_EQ(decoded.Result.Error, policy.failure);
    if (policy.failure.empty()) {
        EXPECT_EQ(readFile(answerPath), expectedAnswer);
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), policy.failure.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Policies, UnderOuterPolicy, testing::ValuesIn(outerPolicies),
                         [](const auto& info) { return std::string(info.param.name); });

// Code in the helper that makes a call the filter does not name, through the sandbox's test
// switch: the fetch that then fails says which call it was, in the window's fatal line, and a
// call made with every signal blocked ends the helper with SIGSYS, which the line tells too.
struct UnlistedCall {
    const char* name;
    Environment settings;
    std::string fatalLine;  // a regular expression
};

const UnlistedCall unlistedCalls[] = {
    {"ThenAFailedFetch",
     {{"RP_SANDBOX_UNLISTED_CALL", "once"}},
     "Connection refused; the sandbox refused the system call inotify_init1\n$"},
    {"WithEverySignalBlocked",
     {{"RP_SANDBOX_UNLISTED_CALL", "blocked"}},
     "fetch helper \"[^\"]*\" was killed by signal 31 \\(SIGSYS\\): its sandbox refused a system call\n$"},
    // The control: unconfined, the call goes through, and the fetch fails in its own words alone.
    {"SandboxOff", {{"RP_SANDBOX_UNLISTED_CALL", "once"}, {"RP_SANDBOX", "off"}}, ": Connection refused\n$"},
};

class HelperMakingAnUnlistedCall : public testing::TestWithParam<UnlistedCall> { };

TEST_P(HelperMakingAnUnlistedCall, IsToldInTheWindowsFatalLine)
{
    const UnlistedCall& call = GetParam();
    EXPECT_EXIT(
        {
            // Nothing listens on port 1: the fetch fails at its connect.
            setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
            for (const auto& [name, value] : call.settings)
                setenv(name.c_str(), value.c_str(), 1);
            PendingFetch fetch = startFetch(RP_HOOKED_HELPER);
            readAPI(fetch, 30s);
            std::exit(0);
        },
        testing::ExitedWithCode(1), call.fatalLine);
}

INSTANTIATE_TEST_SUITE_P(Calls, HelperMakingAnUnlistedCall, testing::ValuesIn(unlistedCalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
