// SPDX-License-Identifier: MIT
// The program and its fetch helper as two processes. Each test copies the program
// into a folder of its own, with a stand-in or a copy of the real helper at the place where
// the program looks for it, and runs it on Qt's offscreen platform: what matters here is the
// fatal line, the status and what is left running, not the window.

#include "answer.h"
#include "answer_limit.h"
#include "read_api.h"
#include "start_helper.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A folder laid out as an install is: bin/rp-nowplaying, its window's library, and the helper
// where it looks.
struct InstalledCopy {
    fs::path root;
    fs::path program;
    fs::path helper;
    fs::path window;

    explicit InstalledCopy(const fs::path& programFile = RP_PROGRAM)
    {
        std::string path = (fs::temp_directory_path() / "rp-helper-XXXXXX").string();
        if (mkdtemp(path.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root = path;
        program = root / "bin" / "rp-nowplaying";
        helper = (program.parent_path() / RP_HELPER_FROM_PROGRAM).lexically_normal();
        fs::create_directories(program.parent_path());
        fs::create_directories(helper.parent_path());
        fs::copy_file(programFile, program);
        window = (program.parent_path() / RP_WINDOW_FROM_PROGRAM).lexically_normal();
        fs::create_directories(window.parent_path());
        fs::copy_file(RP_WINDOW, window);
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
    }
    ~InstalledCopy()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    InstalledCopy(const InstalledCopy&) = delete;
    InstalledCopy& operator=(const InstalledCopy&) = delete;

    void writeHelper(const std::string& script, fs::perms mode = fs::perms::owner_all)
    {
        writeFile(helper, script);
        fs::permissions(helper, mode);
    }

    // The program without a display of any kind, unless the test asks for one, in a UTF-8
    // locale unless the test names another.
    Command command(std::vector<std::pair<std::string, std::string>> variables = {}) const
    {
        variables.insert(variables.begin(),
                         {{"QT_QPA_PLATFORM", "offscreen"},
                          {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                          {"LC_ALL", "C.UTF-8"}});
        return Command{.argv = {program.string()},
                       .setEnv = variables,
                       .unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                    "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "LANG", "LC_CTYPE",
                                    "LOCPATH"}};
    }
};

// The time stamp alone: std::regex recurses once for each character a match takes, too
// deep for a line of a few hundred kilobytes.
const std::regex fatalStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
constexpr std::size_t stampLength = 20;

// The one fatal line on stderr, without its time stamp; stderr may hold the toolkit's lines before it.
std::optional<std::string> fatalMessage(const std::string& stderrText)
{
    std::optional<std::string> message;
    for (const std::string& line : splitLines(stderrText)) {
        if (!std::regex_match(line.substr(0, stampLength), fatalStamp))
            continue;
        if (message)
            return "more than one fatal line";
        message = line.substr(stampLength);
    }
    return message;
}

// Processes started as the given file.
std::vector<pid_t> runningAs(const fs::path& executable)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Its exe link is hidden from an ordinary user once it is not dumpable; its command
        // line, which the program starts with the helper's path, is not.
        const std::string commandLine = readFile(entry.path() / "cmdline");
        if (commandLine.substr(0, commandLine.find('\0')) == executable.string())
            found.push_back(std::stoi(name));
    }
    return found;
}

bool noneRunningAs(const fs::path& executable, std::chrono::milliseconds within)
{
    const auto deadline = Clock::now() + within;
    while (!runningAs(executable).empty()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

pid_t awaitOneRunningAs(const fs::path& executable, std::chrono::milliseconds within)
{
    const auto deadline = Clock::now() + within;
    for (;;) {
        const auto found = runningAs(executable);
        if (found.size() == 1 || Clock::now() > deadline)
            return found.size() == 1 ? found.front() : -1;
        std::this_thread::sleep_for(10ms);
    }
}

// A proxy that takes the connection into its backlog and never says a word.
struct SilentListener {
    int socket = -1;
    int port = 0;

    SilentListener() { socket = listenOnLoopback(port); }
    ~SilentListener() { close(socket); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

using Variables = std::vector<std::pair<std::string, std::string>>;

// Locales of eight bits, where a terminal takes each byte for a character, and 0x9B for CSI:
// the C library's own, as LANG=C gives it (an empty LC_ALL counts as unset), and ISO-8859-1,
// one of the tests' own.
const Variables cLocale{{"LC_ALL", ""}, {"LANG", "C"}};
const Variables latin1Locale{{"LOCPATH", RP_LOCALES}, {"LC_ALL", "en_US.ISO-8859-1"}};

// A failure's words beyond ASCII: Û is C3 9B.
const std::string wordsBeyondAscii = "Sigur Rós: Hoppípolla Û[2J";

struct Fault {
    const char* name;
    std::string script;  // empty: no helper at all
    fs::perms mode;
    std::string message;  // the fatal line's message; "@" stands for the helper's quoted path
    Variables variables{};
};

// A helper that reports a failure of so many bytes of 'x'.
std::string failureOfSize(std::size_t size)
{
    return "#!/bin/sh\nprintf '7:failure," + std::to_string(size) + ":'\nhead -c " + std::to_string(size)
        + " /dev/zero | tr '\\0' x\nprintf ,\nexit 1\n";
}

const Fault faults[] = {
    {"Missing", "", fs::perms::owner_all, "fetch helper @ cannot be run: No such file or directory"},
    {"NotExecutable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write,
     "fetch helper @ cannot be run: Permission denied"},
    // Neither a program nor a script: the kernel refuses it, and the program says why.
    {"NotAProgram", "neither ELF nor #!\n", fs::perms::owner_all, "fetch helper @ cannot be run: Exec format error"},
    {"KilledBySignal", "#!/bin/sh\nkill -KILL $$\n", fs::perms::owner_all,
     "fetch helper @ was killed by signal 9 (SIGKILL)"},
    {"ExitsWithoutAnswer", "#!/bin/sh\nexit 3\n", fs::perms::owner_all,
     "fetch helper @ exited with status 3 without an answer"},
    {"ExitsCleanlyWithoutAnswer", "#!/bin/sh\nexit 0\n", fs::perms::owner_all,
     "fetch helper @ exited with status 0 without an answer"},
    {"AnswersNonsense", "#!/bin/sh\nprintf 'hello'\n", fs::perms::owner_all,
     "fetch helper @ gave a malformed answer: its first item is not a netstring"},
    {"AnswerCutShort", "#!/bin/sh\nprintf '6:record,1:5,3:ab'\n", fs::perms::owner_all,
     "fetch helper @ gave a malformed answer: the record is cut short"},
    // Taken as soon as it is whole, the record is shown; what comes after it is still judged.
    {"SaysMoreAfterItsRecord", "#!/bin/sh\nprintf '6:record,1:5,0:,0:,0:,0:,0:,'\nsleep 0.3\nprintf 'x'\n",
     fs::perms::owner_all, "fetch helper @ gave a malformed answer: bytes after the record"},
    {"AnswersTooMuch", "#!/bin/sh\nhead -c " + std::to_string(answerCap + 1) + " /dev/zero\n", fs::perms::owner_all,
     "fetch helper @ answered more than " + std::to_string(answerCap) + " bytes"},
    // The helper's own failure is told in its own words, whatever its status.
    {"ReportsAFailedFetch",
     "#!/bin/sh\nprintf '" + encodeAnswer({Record{}, "status code error: 503 503 Service Unavailable"}) + "'\nexit 1\n",
     fs::perms::owner_all, "status code error: 503 503 Service Unavailable"},
    // Words that would set the terminal's title, clear its screen and, as a C1 CSI, colour it,
    // reach it escaped.
    {"ReportsAFailureFullOfControls",
     "#!/bin/sh\nprintf '"
         + encodeAnswer({Record{},
                         "\x1b]0;owned\x07"
                         "fetch failed\x1b[2J\xc2\x9b"
                         "31m"})
         + "'\nexit 1\n",
     fs::perms::owner_all, R"(\x1b]0;owned\x07fetch failed\x1b[2J\u009b31m)"},
    // Text beyond ASCII is kept in UTF-8; a terminal of eight bits gets every such byte escaped.
    {"ReportsAFailureBeyondAscii", "#!/bin/sh\nprintf '" + encodeAnswer({Record{}, wordsBeyondAscii}) + "'\nexit 1\n",
     fs::perms::owner_all, wordsBeyondAscii},
    {"ReportsAFailureBeyondAsciiInTheCLocale",
     "#!/bin/sh\nprintf '" + encodeAnswer({Record{}, wordsBeyondAscii}) + "'\nexit 1\n", fs::perms::owner_all,
     R"(Sigur R\xc3\xb3s: Hopp\xc3\xadpolla \xc3\x9b[2J)", cLocale},
    {"ReportsAFailureBeyondAsciiInLatin1",
     "#!/bin/sh\nprintf '" + encodeAnswer({Record{}, wordsBeyondAscii}) + "'\nexit 1\n", fs::perms::owner_all,
     R"(Sigur R\xc3\xb3s: Hopp\xc3\xadpolla \xc3\x9b[2J)", latin1Locale},
    // A failure's message is cut as the helper's standard error is.
    {"ReportsAFailureOfOneMebibyte", failureOfSize(1024 * 1024), fs::perms::owner_all,
     std::string(64 * 1024, 'x') + " (983040 more bytes left out)"},
};

void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

// Whether the program's parent ignores SIGCHLD, as some launchers do; ignored, it is inherited
// across exec, and the kernel would reap the helper on its own.
enum class ParentsSigchld { Default, Ignored };

class HelperFault : public testing::TestWithParam<std::tuple<Fault, ParentsSigchld>> { };

TEST_P(HelperFault, IsOneFatalLineAndStatusOneWithoutAWindow)
{
    const auto& [fault, sigchld] = GetParam();
    InstalledCopy copy;
    if (!fault.script.empty())
        copy.writeHelper(fault.script, fault.mode);
    Command command = copy.command(fault.variables);
    if (sigchld == ParentsSigchld::Ignored) {
        command.argv.insert(command.argv.begin(),
                            {"python3", "-c",
                             "import os, signal, sys\n"
                             "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                             "os.execv(sys.argv[1], sys.argv[1:])"});
        // Under LANG=C, Python would hand the program LC_CTYPE=C.UTF-8 of its own.
        command.setEnv.emplace_back("PYTHONCOERCECLOCALE", "0");
    }

    const FinishedProcess run = runProcess(command, 60s);

    std::string expected = fault.message;
    if (const auto at = expected.find('@'); at != std::string::npos)
        expected.replace(at, 1, "\"" + copy.helper.string() + "\"");
    EXPECT_EQ(run.status, 1) << run.stderrText;
    EXPECT_EQ(run.stdoutText, "Starting on GUI\n");
    EXPECT_EQ(fatalMessage(run.stderrText), expected) << run.stderrText;
    EXPECT_TRUE(run.stderrText.ends_with(expected + "\n")) << "the fatal line comes last: " << run.stderrText;
    EXPECT_TRUE(noneRunningAs(copy.helper, 2s));
}

std::string faultName(const testing::TestParamInfo<std::tuple<Fault, ParentsSigchld>>& info)
{
    const bool ignored = std::get<ParentsSigchld>(info.param) == ParentsSigchld::Ignored;
    return std::string(std::get<Fault>(info.param).name) + (ignored ? "_SigchldIgnored" : "");
}

INSTANTIATE_TEST_SUITE_P(Faults, HelperFault,
                         testing::Combine(testing::ValuesIn(faults),
                                          testing::Values(ParentsSigchld::Default, ParentsSigchld::Ignored)),
                         faultName);

// What the helper writes on its standard error reaches the program's only as text: each line
// after the helper's name, controls escaped, valid text kept; before the fatal line, and bounded.
struct Saying {
    const char* name;
    std::string written;
    std::string shown;
    Variables variables{};
};

const Saying sayings[] = {
    {"Lines", "one\ntwo\n", "rp-nowplaying-fetch: one\nrp-nowplaying-fetch: two\n"},
    {"UnendedLine", "cut", "rp-nowplaying-fetch: cut\n"},
    {"TitleAndClear", "\x1b]0;owned\x07\x1b[2J\r\t", "rp-nowplaying-fetch: \\x1b]0;owned\\x07\\x1b[2J\\x0d\\x09\n"},
    {"EightBitControlsAndDel",
     "\xc2\x9b"
     "31m\x7f\xc2\x85",
     "rp-nowplaying-fetch: \\u009b31m\\x7f\\u0085\n"},
    {"NotUtf8", "\x9b\xff\xc0\xaf\xed\xa0\x80", "rp-nowplaying-fetch: \\x9b\\xff\\xc0\\xaf\\xed\\xa0\\x80\n"},
    // A backslash of its own is doubled, so that it cannot pass for an escape.
    {"TextKept", "Sigur Rós – Hoppípolla 🎵 \\x1b\n", "rp-nowplaying-fetch: Sigur Rós – Hoppípolla 🎵 \\\\x1b\n"},
    {"EightBitLocale",
     "Sigur Rós \xc2\x9b"
     "31m",
     "rp-nowplaying-fetch: Sigur R\\xc3\\xb3s \\xc2\\x9b31m\n", cLocale},
    {"Flood", std::string(200'000, 'y'),
     "rp-nowplaying-fetch: " + std::string(64 * 1024, 'y') + "\nrp-nowplaying-fetch: (134464 more bytes left out)\n"},
};

void PrintTo(const Saying& saying, std::ostream* out)
{
    *out << saying.name;
}

class HelperStandardError : public testing::TestWithParam<Saying> { };

TEST_P(HelperStandardError, IsWrittenOutEscapedBeforeTheFatalLine)
{
    InstalledCopy copy;
    writeFile(copy.root / "said", GetParam().written);
    copy.writeHelper("#!/bin/sh\ncat '" + (copy.root / "said").string() + "' >&2\nexit 3\n");

    const FinishedProcess run = runProcess(copy.command(GetParam().variables), 60s);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(fatalMessage(run.stderrText),
              "fetch helper \"" + copy.helper.string() + "\" exited with status 3 without an answer");
    ASSERT_TRUE(run.stderrText.ends_with('\n'));
    const std::string beforeFatal = run.stderrText.substr(0, run.stderrText.rfind('\n', run.stderrText.size() - 2) + 1);
    EXPECT_TRUE(beforeFatal.ends_with(GetParam().shown)) << beforeFatal;
}

INSTANTIATE_TEST_SUITE_P(Sayings, HelperStandardError, testing::ValuesIn(sayings),
                         [](const auto& info) { return std::string(info.param.name); });

// The real wait is the fetch's own bounds and a margin, over twenty minutes; the mechanism is the same.
TEST(HelperFaultInProcess, NeverAnsweringIsGivenUpAtTheLimitAndEnded)
{
    InstalledCopy copy;
    const fs::path pidFile = copy.root / "helper.pid";
    copy.writeHelper("#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 600\n");

    const auto started = Clock::now();
    EXPECT_EXIT(
        {
            PendingFetch fetch = startFetch(copy.helper);
            readAPI(fetch, 2s);
        },
        testing::ExitedWithCode(1), "fetch helper \".*/rp-nowplaying-fetch\" gave no answer within 2 seconds");
    EXPECT_LT(Clock::now() - started, 6s);

    const std::string pid = readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(kill(std::stoi(pid), 0), -1) << "the stand-in still runs";
    EXPECT_EQ(errno, ESRCH);
}

// The fetch's deadline holds whatever the toolkit does. A stand-in for the window's library
// never hands back to the program, as Qt did waiting for a thread it could not start: it hangs
// as it loads, or in showWindow before it asks for the answer. The helper is ended all the same
// at the deadline, and the program with the line of what held it: a helper that never answers,
// with the fetch's own line; one that has answered, with the toolkit's. The program is built
// with a deadline of 2 seconds; one row waits for the real one.
struct Hang {
    const char* name;
    const char* where;   // told to the stand-in
    std::string helper;  // after its pid is written
    std::string message;
};

const std::string neverAnswers = "exec sleep 600\n";
const std::string answered = "printf '" + encodeAnswer({{}, "status code error: 503 Service Unavailable"}) + "'\n";

const Hang hangs[] = {
    {"WhileItLoads", "loading", neverAnswers, "Get \"" + std::string(stationAddress) + "\": " + fetchTookTooLong()},
    {"BeforeItAsksForTheAnswer", "showing", neverAnswers,
     "Get \"" + std::string(stationAddress) + "\": " + fetchTookTooLong()},
    {"WhileItLoadsAfterTheAnswer", "loading", answered, "the toolkit did not open its window within 2 seconds"},
    {"BeforeItAsksAfterTheHelperEnded", "showing", answered + "exit 1\n",
     "the toolkit did not open its window within 2 seconds"},
};

void PrintTo(const Hang& hang, std::ostream* out)
{
    *out << hang.name;
}

FinishedProcess runHung(const Hang& hang, const fs::path& program, std::chrono::milliseconds within)
{
    InstalledCopy copy(program);
    const fs::path pidFile = copy.root / "helper.pid";
    copy.writeHelper("#!/bin/sh\necho $$ > '" + pidFile.string() + "'\n" + hang.helper + "exec sleep 600\n");
    fs::remove(copy.window);
    fs::copy_file(HUNG_WINDOW, copy.window);

    FinishedProcess run = runProcess(copy.command({{"RP_HUNG_WINDOW", hang.where}}), within);

    EXPECT_FALSE(run.timedOut) << "the deadline did not hold";
    EXPECT_EQ(run.status, 1) << run.stderrText;
    EXPECT_EQ(run.stdoutText, "Starting on GUI\n");
    EXPECT_EQ(fatalMessage(run.stderrText), hang.message) << run.stderrText;
    const std::string pid = readFile(pidFile);
    EXPECT_FALSE(pid.empty());
    if (!pid.empty()) {
        EXPECT_EQ(kill(std::stoi(pid), 0), -1) << "the stand-in helper still runs";
        EXPECT_EQ(errno, ESRCH);
    }
    return run;
}

class ToolkitThatNeverReturns : public testing::TestWithParam<Hang> { };

TEST_P(ToolkitThatNeverReturns, IsEndedAtTheDeadlineWithTheHelper)
{
    runHung(GetParam(), SHORT_DEADLINE_PROGRAM, 20s);
}

INSTANTIATE_TEST_SUITE_P(Hangs, ToolkitThatNeverReturns, testing::ValuesIn(hangs),
                         [](const auto& info) { return std::string(info.param.name); });

// The program users get, at its own deadline, a little over two minutes.
TEST(ToolkitThatNeverReturnsAtTheRealDeadline, IsEndedWithTheHelper)
{
    runHung(hangs[0], RP_PROGRAM, answerLimit() + 30s);
}

// The deadline's watch, in this process: it ends a helper that never answers; once the whole
// record is in it is stopped, so that the window, which shows the record before the helper has
// exited, is left alone past the deadline, and finishing the fetch ends a helper that lingers.
struct Watching {
    const char* name;
    std::string helper;  // after its pid is written
    int status;          // of this process's stand-in for the window
    const char* line;    // a regular expression of what it writes on its standard error
};

const std::string kerala =
    "printf '" + encodeAnswer({Record{5, "Bonobo", "Kerala", "Migration", "2017", ""}, ""}) + "'\n";

const Watching watchings[] = {
    {"EndsAHelperThatNeverAnswers", "exec sleep 600\n", 1, "fetch took longer than 120 seconds"},
    {"LeavesTheWindowAloneOnceTheRecordIsIn", kerala, 0, ""},
    {"EndsAHelperThatLingersAfterItsRecordAndKeepsTheWindow", kerala + "exec sleep 600\n", 0, ""},
};

void PrintTo(const Watching& watching, std::ostream* out)
{
    *out << watching.name;
}

class DeadlineWatch : public testing::TestWithParam<Watching> { };

TEST_P(DeadlineWatch, EndsOnlyAFetchThatOverstepsIt)
{
    InstalledCopy copy;
    const fs::path pidFile = copy.root / "helper.pid";
    copy.writeHelper("#!/bin/sh\necho $$ > '" + pidFile.string() + "'\n" + GetParam().helper);

    const auto started = Clock::now();
    EXPECT_EXIT(
        {
            PendingFetch fetch = startFetch(copy.helper);
            watchFetch(fetch, 1s);
            const Record record = readAPI(fetch, 30s);
            // The window shows the record meanwhile, past the deadline.
            std::this_thread::sleep_for(2s);
            finishFetch(fetch);
            const pid_t helper = std::stoi(readFile(pidFile));
            std::_Exit(record.Title == "Kerala" && kill(helper, 0) == -1 && errno == ESRCH ? 0 : 2);
        },
        testing::ExitedWithCode(GetParam().status), GetParam().line);
    EXPECT_LT(Clock::now() - started, 10s);
    const std::string pid = readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(kill(std::stoi(pid), 0), -1) << "the stand-in helper still runs";
}

INSTANTIATE_TEST_SUITE_P(Rows, DeadlineWatch, testing::ValuesIn(watchings),
                         [](const auto& info) { return std::string(info.param.name); });

fs::path copyRealHelper(const InstalledCopy& copy)
{
    fs::copy_file(RP_HELPER, copy.helper);
    return copy.helper;
}

// The record is taken as soon as it is whole, while the helper still runs and this process is
// still not dumpable; finishing the fetch then ends a helper that does not exit by itself.
TEST(HelperLifetime, RecordIsTakenBeforeTheHelperEndsWhichIsThenEnded)
{
    InstalledCopy copy;
    const fs::path pidFile = copy.root / "helper.pid";
    copy.writeHelper("#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nprintf '"
                     + encodeAnswer({Record{5, "Bonobo", "Kerala", "Migration", "2017", ""}, ""})
                     + "'\nexec sleep 600\n");

    EXPECT_EXIT(
        {
            PendingFetch fetch = startFetch(copy.helper);
            const Record record = readAPI(fetch, 30s);
            const pid_t helper = std::stoi(readFile(pidFile));
            const bool ranOn = kill(helper, 0) == 0 && prctl(PR_GET_DUMPABLE) == 0;
            finishFetch(fetch);
            const bool ended = kill(helper, 0) == -1 && errno == ESRCH && prctl(PR_GET_DUMPABLE) == 1;
            finishFetch(fetch);
            std::_Exit(record.Title == "Kerala" && ranOn && ended ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// Without a display the program ends before it reads the answer; the helper, still waiting on
// a station that never answers, must not be left behind.
TEST(HelperLifetime, EndsWithAProgramThatFindsNoDisplay)
{
    InstalledCopy copy;
    copyRealHelper(copy);
    const SilentListener proxy;
    Command command = copy.command({{"QT_QPA_PLATFORM", "xcb"}, {"HTTPS_PROXY", proxy.url()}});

    const FinishedProcess run = runProcess(command, 30s);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(fatalMessage(run.stderrText),
              "cannot open a display: QT_QPA_PLATFORM=xcb, but DISPLAY is unset "
              "(could not connect to display)")
        << run.stderrText;
    EXPECT_TRUE(noneRunningAs(copy.helper, 2s)) << "the helper outlived the program";
}

// A trust file that is a device: the C library asks it whether it is a terminal, which the
// sandbox refuses. The line names the setting at fault and no refused call beside it, which
// would read as a second cause.
TEST(HelperLine, NamesATrustFileThatIsADeviceAlone)
{
    InstalledCopy copy;
    copyRealHelper(copy);
    const SilentListener proxy;
    const std::string tlsProxy = "https://127.0.0.1:" + std::to_string(proxy.port);

    const FinishedProcess run =
        runProcess(copy.command({{"SSL_CERT_FILE", "/dev/null"}, {"HTTPS_PROXY", tlsProxy}}), 30s);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(fatalMessage(run.stderrText),
              "Get \"" + std::string(stationAddress)
                  + "\": SSL_CERT_FILE=/dev/null: error setting certificate file: /dev/null")
        << run.stderrText;
}

// While the helper waits: what it was given, and that it dies with a program that is killed.
TEST(HelperLifetime, GetsOnlyItsPipesAndTheNetworkSettingsAndDiesWithTheProgram)
{
    const Inspectable in = inspectable();
    if (!in.Refusal.empty())
        GTEST_SKIP() << "not offered here: " << in.Refusal;
    InstalledCopy copy;
    copyRealHelper(copy);
    const SilentListener proxy;
    const fs::path marker = copy.root / "inherited-marker";
    writeFile(marker, "a descriptor the program's parent left open\n");
    Command command = copy.command({{"HTTPS_PROXY", proxy.url()},
                                    {"SSL_CERT_DIR", "/etc/ssl/certs"},
                                    {"RES_OPTIONS", "attempts:1"},
                                    {"GITHUB_TOKEN", "planted-token"},
                                    {"SSH_AUTH_SOCK", "/nonexistent/agent"},
                                    {"RP_SANDBOX", "off"},  // the tests' own switch
                                    {"DISPLAY", ":99"},
                                    {"WAYLAND_DISPLAY", "wayland-99"},
                                    {"XAUTHORITY", "/nonexistent/Xauthority"},
                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    // The shell leaves descriptor 7 open across exec, as a careless parent would.
    command.argv = in.Prefix;
    command.argv.insert(command.argv.end(),
                        {"/bin/sh", "-c", "exec 7<\"$1\"; exec \"$0\"", copy.program.string(), marker.string()});

    BackgroundProcess program = startProcess(command);
    const pid_t helper = awaitOneRunningAs(copy.helper, 10s);
    ASSERT_GT(helper, 0) << "the helper did not start";
    const fs::path proc = "/proc/" + std::to_string(helper);

    // Caught in the middle of its exec, the helper may show no environment yet.
    std::string environment = readFile(proc / "environ");
    for (const auto deadline = Clock::now() + 2s; environment.empty() && Clock::now() < deadline;
         environment = readFile(proc / "environ"))
        std::this_thread::sleep_for(10ms);
    std::vector<std::string> variables;
    for (std::size_t start = 0, end; start < environment.size(); start = end + 1) {
        end = environment.find('\0', start);
        variables.push_back(environment.substr(start, end - start));
    }
    const auto has = [&](const std::string& prefix) {
        return std::ranges::any_of(variables, [&](const std::string& v) { return v.starts_with(prefix); });
    };
    EXPECT_TRUE(has("HTTPS_PROXY=" + proxy.url()));
    EXPECT_TRUE(has("SSL_CERT_DIR=/etc/ssl/certs"));
    EXPECT_TRUE(has("RES_OPTIONS=attempts:1"));
    for (const char* users : {"GITHUB_TOKEN=", "SSH_AUTH_SOCK=", "RP_SANDBOX=", "HOME=", "PATH=", "DISPLAY=",
                              "WAYLAND_DISPLAY=", "XAUTHORITY=", "DBUS_SESSION_BUS_ADDRESS="})
        EXPECT_FALSE(has(users)) << users;

    const std::string status = readFile(proc / "status");
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos);
    EXPECT_NE(status.find("CapEff:\t0000000000000000\n"), std::string::npos) << status;
    // A session of its own: the sixth field of stat, after the command's parenthesis.
    const std::string stat = readFile(proc / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, parent, group, session;
    fields >> state >> parent >> group >> session;
    EXPECT_EQ(session, std::to_string(helper)) << stat;

    std::error_code error;
    EXPECT_EQ(fs::read_symlink(proc / "fd" / "0", error), "/dev/null");
    for (const char* pipe : {"1", "2"})
        EXPECT_TRUE(fs::read_symlink(proc / "fd" / pipe, error).string().starts_with("pipe:")) << pipe;
    for (const auto& entry : fs::directory_iterator(proc / "fd", error))
        EXPECT_NE(fs::read_symlink(entry.path(), error), marker) << "inherited " << entry.path();

    // The processors it may run on are the program's, and the program's are its parent's:
    // starting the helper moves the program off its processor, but keeps the set.
    const auto allowedProcessors = [](const fs::path& task) {
        const std::string text = readFile(task / "status");
        const auto at = text.find("Cpus_allowed_list:");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    const std::string inherited = allowedProcessors("/proc/self");
    ASSERT_FALSE(inherited.empty());
    EXPECT_EQ(allowedProcessors(proc), inherited) << "the helper";
    // The program may be caught stepping off its processor, just after the helper's exec.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program.pid) + "/task", error)) {
        std::string allowed = allowedProcessors(task.path());
        for (const auto deadline = Clock::now() + 2s; allowed != inherited && Clock::now() < deadline;
             allowed = allowedProcessors(task.path()))
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(allowed, inherited) << "the program's thread " << task.path();
    }

    kill(program.pid, SIGKILL);
    waitForExit(program, 10s);
    EXPECT_TRUE(noneRunningAs(copy.helper, 2s)) << "the helper outlived the program";
}

// A broken install: the window's library missing or no library. The helper, started first,
// ends with the program.
struct LibraryFault {
    const char* name;
    std::optional<std::string> content;  // what lies where the library belongs, if anything
    const char* reason;                  // the dynamic loader's
};

void PrintTo(const LibraryFault& fault, std::ostream* out)
{
    *out << fault.name;
}

const LibraryFault libraryFaults[] = {
    {"Missing", std::nullopt, "cannot open shared object file: No such file or directory"},
    {"NotALibrary", std::string(128, 'x'), "invalid ELF header"},
};

class WindowsLibraryFault : public testing::TestWithParam<LibraryFault> { };

TEST_P(WindowsLibraryFault, IsOneFatalLineAndStatusOne)
{
    const LibraryFault& fault = GetParam();
    InstalledCopy copy;
    copyRealHelper(copy);
    fs::remove(copy.window);
    if (fault.content)
        writeFile(copy.window, *fault.content);
    const SilentListener proxy;

    const FinishedProcess run = runProcess(copy.command({{"HTTPS_PROXY", proxy.url()}}), 60s);

    EXPECT_EQ(run.status, 1) << run.stderrText;
    EXPECT_EQ(run.stdoutText, "Starting on GUI\n");
    EXPECT_EQ(fatalMessage(run.stderrText),
              "cannot load the window's library: " + copy.window.string() + ": " + fault.reason)
        << run.stderrText;
    EXPECT_TRUE(noneRunningAs(copy.helper, 2s)) << "the helper outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Faults, WindowsLibraryFault, testing::ValuesIn(libraryFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The fetch begins before the toolkit loads: the helper is already the program's child when
// the dynamic loader maps the first Qt library. The loader's audit interface tells that moment,
// where /proc/PID/maps would be closed to the test while the helper lives.
TEST(HelperStart, ComesBeforeAnyQtLibraryIsMapped)
{
    InstalledCopy copy;
    const fs::path pidFile = copy.root / "helper.pid";
    const fs::path audit = copy.root / "load-audit.log";
    copy.writeHelper("#!/bin/sh\necho $$ > '" + pidFile.string() + "'\n");
    // ThreadSanitizer's runtime takes 768 KiB of static TLS, more than the loader keeps spare
    // once an audit library has a namespace of its own.
    const Command command = copy.command({{"LD_AUDIT", LOAD_AUDIT},
                                          {"RP_LOAD_AUDIT_LOG", audit.string()},
                                          {"GLIBC_TUNABLES", "glibc.rtld.optional_static_tls=1048576"}});

    const FinishedProcess run = runProcess(command, 60s);

    EXPECT_EQ(run.status, 1) << "the stand-in answers nothing: " << run.stderrText;
    const std::vector<std::string> lines = splitLines(readFile(audit));
    ASSERT_EQ(lines.size(), 2u) << "no Qt library was mapped: " << run.stderrText;
    std::istringstream childrenText(lines[1]);
    const std::vector<pid_t> children{std::istream_iterator<pid_t>(childrenText), {}};
    const std::string helper = readFile(pidFile);
    ASSERT_FALSE(helper.empty()) << "the helper never ran";
    EXPECT_EQ(children, std::vector<pid_t>{std::stoi(helper)}) << "when " << lines[0] << " was mapped";
}

}  // namespace
