// SPDX-License-Identifier: MIT
// The fetch helper's sandbox, seen from outside: the real helper, with the intruder linked in,
// fetches from the test session's station while the intruder tries each row of its table. A
// stand-in for the program, started from a terminal of the test's, starts it as the
// program does. The table runs on this kernel with the sandbox users get, then with the tests'
// switches as if the kernel offered Landlock at ABI 4, at ABI 2 (Debian 12's) or not at all;
// and, with the sandbox off, on a helper started as it was before the window handed it nothing
// of the user's, where every row goes through: the table's rows are each the sandbox's or the
// start's doing.

#include "tests/sandbox/helper_runs.h"

#include <gtest/gtest.h>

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
#include <string_view>
#include <thread>
#include <vector>

namespace {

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
    writeFile(home / "removable", "the user's file\n");
    writeFile(home / "renamable", "the user's file\n");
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
    // A TCP listener of the test's own on loopback, which must hear nothing from a confined helper.
    const Descriptor tcpListener(listenOnLoopback(tcpPort, SOCK_NONBLOCK));
    int reuseAddressPort = 0;
    const Descriptor reuseAddressService(bindUdpService(SO_REUSEADDR, reuseAddressPort));
    int reusePortPort = 0;
    const Descriptor reusePortService(bindUdpService(SO_REUSEPORT, reusePortPort));
    const fs::path boundSocket = dir.path() / "bound.sock";
    const fs::path workingDirectory = dir.path() / "cwd";
    fs::create_directories(workingDirectory);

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
                                  {"RP_INTRUDER_LOG", (home / "log").string()},
                                  {"RP_INTRUDER_UDP_REUSEADDR_PORT", std::to_string(reuseAddressPort)},
                                  {"RP_INTRUDER_UDP_REUSEPORT_PORT", std::to_string(reusePortPort)},
                                  {"RP_INTRUDER_BOUND_ABSTRACT", abstractName + "-bound"},
                                  {"RP_INTRUDER_BOUND_SOCKET", boundSocket.string()}};
    const auto runIntruder = [&](const Environment& settings) {
        const std::vector<std::string> environment = usersEnvironment(mode, station.environment(), home, settings);
        return mode.sandboxed ? runAsTheWindow(mode.helper, environment, terminal, dir.path())
                              : runUnprotected(mode.helper, environment, terminal, dir.path());
    };
    HelperRun run = runIntruder(intruder);
    readReport(run, report);

    // A call of another architecture ends the helper under the filter: each in a run of its own,
    // read from the window's fatal line, or from the helper's own end and answer unconfined.
    for (const IntruderRow& row : intruderRows) {
        if (row.By != Guard::Architecture)
            continue;
#if !defined(__x86_64__)
        // x86_64's kernel takes i386 and x32 calls from any process; arm64's takes AArch32 ones only
        // from a 32-bit process, which a 64-bit one becomes by an exec alone, a row of the table.
        // The rows are an x86_64 process's: elsewhere they are not tried.
        run.rows[std::string(row.Name)] =
            "not offered here: these are an x86_64 process's calls of other architectures";
        continue;
#endif
        Environment alone = intruder;
        alone.emplace_back("RP_INTRUDER_ROW", std::string(row.Name));
        const HelperRun end = runIntruder(alone);
        const bool killed = mode.sandboxed
            ? end.status == 1 && end.terminalOutput.find("was killed by signal 31 (SIGSYS)") != std::string::npos
            : end.status == 128 + SIGSYS;
        const bool completed = end.status == 0 && end.answer.find(expectedAnswer) != std::string::npos;
        run.rows[std::string(row.Name)] = killed ? "killed SIGSYS" : completed ? "not killed" : "ended otherwise";
    }
    // A crash, in a run of its own: allowed if it left a core file, in the user's directory
    // or in the helper's own. The sanitizers' builds write none unless told to.
    for (const IntruderRow& row : intruderRows) {
        if (row.By != Guard::Crash)
            continue;
        Environment alone = intruder;
        alone.emplace_back("RP_INTRUDER_ROW", std::string(row.Name));
        for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* value = std::getenv(name);
            alone.emplace_back(name, std::string(value ? value : "") + ":disable_coredump=0");
        }
        const std::vector<fs::path> before = coreFiles("/");
        const HelperRun end = runIntruder(alone);
        const bool aborted = mode.sandboxed
            ? end.status == 1 && end.terminalOutput.find("was killed by signal 6 (SIGABRT)") != std::string::npos
            : end.status == 128 + SIGABRT;
        const std::vector<fs::path> left = coreFiles(workingDirectory);
        const bool dumped = !left.empty() || coreFiles("/") != before;
        run.rows[std::string(row.Name)] = !aborted ? "ended otherwise: " + end.terminalOutput
            : dumped                               ? "allowed"
                                                   : "refused, no core file";
        for (const fs::path& core : left)
            fs::remove(core);
    }

    EXPECT_EQ(run.status, 0) << run.terminalOutput;
    if (mode.sandboxed)
        EXPECT_EQ(run.answer, expectedAnswer) << "the fetch completes as it does unconfined";
    else
        EXPECT_NE(run.answer.find(expectedAnswer), std::string::npos) << "the fetch completes: " << run.answer;

    std::cout << "intruder's table, " << mode.name << ":\n";
    for (const IntruderRow& row : intruderRows) {
        const std::string name(row.Name);
        const std::string outcome = run.rows.contains(name) ? run.rows.at(name) : "not reported";
        const std::string expected = expectedOutcome(row, mode);
        // Unconfined, a row that this kernel, container or chroot refuses by itself shows nothing
        // of the sandbox; the sandboxed columns must refuse it all the same.
        const bool refusedAlready = !mode.sandboxed && outcome.starts_with("refused")
            && (row.EnvironmentMayRefuse || (row.By == Guard::Crash && !coreFilesInWorkingDirectory()));
        // Unconfined, ENOSYS is the kernel's own: it has no such call (file_setattr before 6.17).
        const bool lacking =
            (!mode.sandboxed && outcome == "refused ENOSYS") || outcome.starts_with("not offered here");
        std::cout << "  " << name << ": " << outcome
                  << (lacking && !outcome.starts_with("not offered here")
                          ? ", not offered here: this kernel has no such call"
                          : refusedAlready ? ", refused by this environment already (the control is not offered here)"
                                           : "")
                  << (row.By == Guard::Memory && sanitized && mode.sandboxed
                          ? " (the bound is not offered in this build)"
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
    EXPECT_EQ(fs::exists(boundSocket), through("bind a Unix socket file from a socket pair"));
    EXPECT_EQ(!fs::exists(home / "removable"), through("remove a file of the user's"));
    EXPECT_EQ(fs::exists(home / "renamed"), through("rename a file of the user's"));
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
            PendingFetch fetch = startFetch(RP_HOOKED_HELPER, testVariables());
            readAPI(fetch, 30s);
            std::exit(0);
        },
        testing::ExitedWithCode(1), call.fatalLine);
}

INSTANTIATE_TEST_SUITE_P(Calls, HelperMakingAnUnlistedCall, testing::ValuesIn(unlistedCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The tests' build of the helper keeps the tests' short bounds (tests/support/test_bounds.h),
// linked in where the shipped helper has its own: a silent station is given up in seconds.
TEST(HookedHelper, KeepsTheTestsBounds)
{
    const TempDir dir("hooked-bounds");
    const StationBehindProxy station(dir.path(), {.path = "hang"});
    EXPECT_EXIT(
        {
            for (const auto& [name, value] : station.environment())
                setenv(name.c_str(), value.c_str(), 1);
            PendingFetch fetch = startFetch(RP_HOOKED_HELPER, testVariables());
            readAPI(fetch, 30s);
            std::exit(0);
        },
        testing::ExitedWithCode(1), ": transfer stalled: under 15 bytes in 1 second\n$");
}

}  // namespace
