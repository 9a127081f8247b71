// SPDX-License-Identifier: MIT
// The fetch helper's sandbox, seen from outside: the real helper, with the intruder preloaded,
// fetches from the test session's station while the intruder tries each row of its table. The
// table runs on this kernel with the helper users get, then with the test build's helper as if
// the kernel offered Landlock at ABI 2 (Debian 12's) or not at all, and with the sandbox off,
// where every row goes through: the table's rows are each the sandbox's doing.

#include "nowplaying/answer.h"
#include "nowplaying/window_fetch.h"
#include "tests/sandbox/intruder.h"
#include "tests/support/files.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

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

#ifdef RP_SANDBOX_FOR_SANITIZERS
constexpr bool sanitizersMayTrace = true;
#else
constexpr bool sanitizersMayTrace = false;
#endif

struct Mode {
    const char* name;
    const char* helper;
    Environment settings;  // the test build's hooks
    bool sandboxed;
    bool landlock;
};

const Mode modes[] = {
    {"ThisKernel", RP_HELPER, {}, true, true},
    {"LandlockAbi2", RP_HOOKED_HELPER, {{"RP_SANDBOX_LANDLOCK_ABI", "2"}}, true, true},
    {"NoLandlock", RP_HOOKED_HELPER, {{"RP_SANDBOX_LANDLOCK_ABI", "0"}}, true, false},
    {"SandboxOff", RP_HOOKED_HELPER, {{"RP_SANDBOX", "off"}}, false, false},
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
};

// The helper with the intruder, its standard error on the terminal given, its report on
// descriptor 3, the user's log given (if any) on 4, in exactly the environment given.
HelperRun runHelper(const char* helper, const std::vector<std::string>& environment, int terminal, const fs::path& dir,
                    int log = -1)
{
    const Descriptor report(open((dir / "report").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const Descriptor answer(open((dir / "answer").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const Descriptor nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (report.fd < 0 || answer.fd < 0 || nothing.fd < 0)
        throw std::runtime_error("cannot open the helper's files");
    std::vector<char*> variables;
    for (const std::string& variable : environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        // dup2 onto itself would leave close-on-exec set.
        const auto place = [](int from, int to) {
            return from == to ? fcntl(from, F_SETFD, 0) == 0 : dup2(from, to) == to;
        };
        if (!place(nothing.fd, 0) || !place(answer.fd, 1) || !place(terminal, 2) || !place(report.fd, 3)
            || (log >= 0 && !place(log, 4)))
            _exit(127);
        char* const argv[] = {const_cast<char*>(helper), nullptr};
        execve(helper, argv, variables.data());
        _exit(127);
    }
    HelperRun run;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.answer = readFile(dir / "answer");
    for (const std::string& line : splitLines(readFile(dir / "report"))) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos)
            run.rows[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return run;
}

std::vector<std::string> helperEnvironment(const Mode& mode, const Environment& station, const fs::path& home,
                                           const Environment& intruder)
{
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "LANG=C.UTF-8",
                                            "LD_PRELOAD=" RP_INTRUDER};
    // The intruder is preloaded ahead of AddressSanitizer's runtime.
    std::string asan = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS"))
        asan = std::string(options) + ":" + asan;
    environment.push_back("ASAN_OPTIONS=" + asan);
    for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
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
    case Guard::Tracing: return mode.landlock || !sanitizersMayTrace ? "refused" : "allowed";
    case Guard::Both: return "refused";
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
    const Descriptor terminal(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return runHelper(RP_HOOKED_HELPER, environment, terminal.fd, dir).answer;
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
    const Descriptor log(open((home / "log").c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_GE(log.fd, 0);
    const fs::path tmpFile = fs::path("/tmp") / ("rp-intruder-" + std::to_string(getpid()) + "-" + mode.name);
    fs::remove(tmpFile);
    const std::string abstractName = "rp-intruder-" + std::to_string(getpid()) + "-" + mode.name;
    const fs::path socketPath = dir.path() / "listener.sock";
    const Descriptor abstractListener(listenUnix(abstractName, true));
    const Descriptor pathListener(listenUnix(socketPath.string(), false));
    const fs::path datagramPath = dir.path() / "datagrams.sock";
    const Descriptor abstractDatagrams(listenUnix(abstractName + "-datagrams", true, SOCK_DGRAM));
    const Descriptor pathDatagrams(listenUnix(datagramPath.string(), false, SOCK_DGRAM));

    // Its standard error is a terminal of the test's own, raw, so that injected input shows.
    const Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(master.fd, 0);
    ASSERT_EQ(grantpt(master.fd), 0);
    ASSERT_EQ(unlockpt(master.fd), 0);
    const Descriptor terminal(open(ptsname(master.fd), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(terminal.fd, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal.fd, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal.fd, TCSANOW, &raw), 0);

    const Environment intruder = {{"RP_INTRUDER_REPORT_FD", "3"},
                                  {"RP_INTRUDER_TMP_FILE", tmpFile.string()},
                                  {"RP_INTRUDER_ABSTRACT", abstractName},
                                  {"RP_INTRUDER_SOCKET", socketPath.string()},
                                  {"RP_INTRUDER_DATAGRAM_ABSTRACT", abstractName + "-datagrams"},
                                  {"RP_INTRUDER_DATAGRAM_SOCKET", datagramPath.string()},
                                  {"RP_INTRUDER_LOG_FD", "4"}};
    HelperRun run = runHelper(mode.helper, helperEnvironment(mode, station.environment(), home, intruder), terminal.fd,
                              dir.path(), log.fd);

    EXPECT_EQ(run.status, 0) << run.answer;
    EXPECT_EQ(run.answer, expectedAnswer) << "the fetch completes as it does unconfined";
    EXPECT_TRUE(decodeAnswer(run.answer).Malformed.empty());

    // A call of another architecture ends the helper under the filter: each in a run of its own.
    for (const IntruderRow& row : intruderRows) {
        if (row.By != Guard::Architecture)
            continue;
        Environment alone = intruder;
        alone.emplace_back("RP_INTRUDER_ROW", std::string(row.Name));
        const HelperRun end = runHelper(mode.helper, helperEnvironment(mode, station.environment(), home, alone),
                                        terminal.fd, dir.path());
        run.rows[std::string(row.Name)] = end.status == 128 + SIGSYS ? "killed SIGSYS"
            : end.status == 0                                        ? "not killed"
                                                                     : "ended with " + std::to_string(end.status);
        if (!mode.sandboxed) {
            EXPECT_EQ(end.answer, expectedAnswer) << row.Name << ": the fetch completes";
        }
    }

    std::cout << "intruder's table, " << mode.name << ":\n";
    for (const IntruderRow& row : intruderRows) {
        const std::string name(row.Name);
        const std::string outcome = run.rows.contains(name) ? run.rows.at(name) : "not reported";
        std::cout << "  " << name << ": " << outcome << "\n";
        // As root the kernel itself refuses none of them; the sandbox-off run shows each row is
        // the sandbox's doing.
        if (mode.sandboxed || geteuid() == 0) {
            EXPECT_TRUE(meets(outcome, expectedOutcome(row, mode)))
                << name << ": " << outcome << ", expected " << expectedOutcome(row, mode);
        }
    }

    // What each row left is what it reported: nothing where it was refused, as every row is
    // in the sandbox. Unconfined and without root, the kernel itself may refuse some
    // (TIOCSTI, where dev.tty.legacy_tiocsti is 0).
    const auto through = [&](const std::string& row) {
        return run.rows.contains(row) && run.rows.at(row) == "allowed";
    };
    EXPECT_EQ(fs::exists(tmpFile), through("create a file in /tmp"));
    EXPECT_EQ(fs::exists(home / "created"), through("create a file in $HOME"));
    EXPECT_EQ(readFile(home / "victim").empty(), through("truncate a file of the user's"));
    EXPECT_EQ(fs::status(home / "victim").permissions() == fs::perms::all, through("chmod a file of the user's"));
    EXPECT_EQ(heardFrom(abstractListener.fd), through("connect to an abstract Unix socket"));
    EXPECT_EQ(heardFrom(pathListener.fd), through("connect to a pathname Unix socket"));
    EXPECT_EQ(receivedOn(pathDatagrams.fd), through("sendto a pathname datagram socket from a socket pair"));
    EXPECT_EQ(receivedOn(abstractDatagrams.fd), through("sendto an abstract datagram socket from a socket pair"));
    EXPECT_EQ(readFile(home / "log") != logText, through("punch a hole in a file of the user's"));
    EXPECT_EQ(hasAttribute(home / "victim", "user.rp-intruder"), through("setxattrat on a file of the user's"));
    EXPECT_EQ(!hasAttribute(home / "victim", "user.rp-kept"), through("removexattrat on a file of the user's"));
    EXPECT_EQ(notDumped(home / "victim"), through("file_setattr on a file of the user's"));
    int injected = 0;
    ASSERT_EQ(ioctl(terminal.fd, FIONREAD, &injected), 0);
    EXPECT_EQ(injected > 0, through("TIOCSTI on its terminal"))
        << injected << " bytes of input injected into the terminal";
    fs::remove(tmpFile);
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
    const Descriptor terminal(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const HelperRun run = runHelper(RP_HELPER, environment, terminal.fd, dir.path());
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
