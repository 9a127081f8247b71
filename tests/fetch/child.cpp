// SPDX-License-Identifier: MIT
#include "tests/fetch/child.h"

#include "fatal.h"
#include "fetch_ports.h"
#include "helper_fetch.h"
#include "sandbox.h"
#include "tests/fetch/servers.h"
#include "tests/support/files.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <regex>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Everything a fetch could pick up from the machine's environment.
const char* const clientVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",    "ALL_PROXY",
                                       "all_proxy",   "NO_PROXY",    "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Both sides of the death test use these paths: the child opens the files and writes them, and the
// parent removes them before the fetch and reads them after it. They carry everything but the exit
// status and the time.
struct ChildFiles {
    std::string stdoutPath, stderrPath, recordPath, errorPath, refusalPath;
};

// Named after the test, so the death-test child, which runs the test again, finds the same files.
ChildFiles childFiles()
{
    // Null outside a running test, so a fetch must be made from within a test body.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // A parameterised test has slashes in its names, which would become directories:
    // Answers/FetchRecordOutcome.AsExpected/Http11 becomes
    // Answers_FetchRecordOutcome.AsExpected_Http11.
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::string dir = scratch() + "/" + name;
    fs::create_directories(dir);
    return {dir + "/stdout", dir + "/stderr", dir + "/record", dir + "/error", dir + "/refusal"};
}

std::string fatalLineNow(const std::string& message)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return formatFatalLine(local, message, localeCharset());
}

// The counterpart of fatalLineNow for Entry::FetchRecord: the error file takes the bare message,
// without date and time, just as it takes result.Error.
std::string sameWords(const std::string& message)
{
    return message;
}

// Runs in the child alone and never returns. The order matters: environment, namespaces and
// mounts, locale, output files, sandbox, fetch; each step relies on those before it.
[[noreturn]] void fetchThenExit(const std::string& address, const ChildSetting& setting, const ChildFiles& files,
                                Entry entry)
{
    // Cleared first, so that a proxy or certificate setting of the machine cannot reach a test
    // that names none.
    for (const char* name : clientVariables)
        unsetenv(name);
    for (const auto& [name, value] : setting.env)
        setenv(name.c_str(), value.c_str(), 1);

    // Made before the namespaces are entered: in a network of its own the child no longer reaches
    // the station on the outer loopback.
    std::optional<StationLink> stationLink;
    if (setting.stationByName)
        stationLink = linkToStation(*setting.stationByName);
    const bool ownNetwork = !setting.silentResolverLog.empty() || setting.stationByName;
    if (!setting.mounts.empty() || ownNetwork) {
        // A mount namespace in either case, a network one only on request: tests with bind mounts
        // alone still fetch from the servers on the outer loopback.
        if (!enterNamespaces(CLONE_NEWNS | (ownNetwork ? CLONE_NEWNET : 0))) {
            if (stationLink)
                notOffered(stationLink->Log, std::string("namespaces: ") + std::strerror(errno));
            std::_Exit(92);
        }
        // Must come before the bind mounts. Where / is shared, as systemd makes it, they would
        // otherwise spread to the machine's own mount namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            std::_Exit(92);
        // A bind mount needs a target that already exists, a file for a file and a directory for a
        // directory; otherwise the child ends with 93.
        for (const auto& [source, target] : setting.mounts)
            if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                std::_Exit(93);
        if (!setting.silentResolverLog.empty() && !startSilentResolver(setting.silentResolverLog))
            std::_Exit(95);
        // The link is set whenever stationByName is, so the dereference holds; it is moved from
        // here and not used again.
        if (setting.stationByName)
            startStationByName(*setting.stationByName, std::move(*stationLink));
    }
    if (!setting.locale.empty()) {
        // glibc looks for locales under LOCPATH, so both variables must be set before setlocale
        // reads them. LC_ALL outranks LANG and the other LC_ variables.
        setenv("LOCPATH", locales.c_str(), 1);
        setenv("LC_ALL", setting.locale.c_str(), 1);
    }
    // As Qt does in the program, before any fetch.
    const char* locale = std::setlocale(LC_ALL, "");
    // setlocale gives null for a locale it cannot load. With LC_ALL set, all categories share one
    // name, so success returns exactly the name asked for, such as tr_TR.UTF-8.
    if (!setting.locale.empty() && (!locale || locale != setting.locale))
        std::_Exit(94);
    // The fatal line's character set, read as the program reads it at its start: here before
    // the sandbox, which keeps the tests' own locales out of reach.
    localeCharset();

    // A file, not a terminal or pipe: stdout is fully buffered, so only a flush saves it.
    if (std::freopen(files.stdoutPath.c_str(), "w", stdout) == nullptr)
        std::_Exit(90);
    const int err = open(files.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0)
        std::_Exit(91);

    // The sandbox opens nothing for writing, so the files for after the fetch are opened before.
    const int recordFile = open(files.recordPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errorFile = open(files.errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int refusalFile = open(files.refusalPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Evaluated left to right: libcurl is initialised while files can still be opened, and the
    // sandbox closes last. Its ports come from the address and the proxy variables set above. A
    // text from enterSandbox means it failed.
    if (recordFile < 0 || errorFile < 0 || refusalFile < 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK
        || !enterSandbox(fetchPorts(address, proxyVariables())).empty())
        std::_Exit(96);
    // A short write counts as a failure too, so the parent never compares half a record.
    const auto keep = [](int file, const std::string& text) {
        if (write(file, text.data(), text.size()) != ssize_t(text.size()))
            std::_Exit(96);
    };

    std::cout << "Starting on GUI\n";
    // A name lookup past its bound ends the child from a signal handler: as the program, with
    // the fatal line (of the moment the lookup began), and as fetchRecord's caller, with its
    // message where the message is kept.
    std::cout.flush();
    // cout passes its text on to stdout's buffer, and only this call moves it into the file. The
    // signal handler's exit would lose it.
    std::fflush(stdout);
    const LookupOverrun overrun =
        entry == Entry::AsTheProgram ? LookupOverrun{STDERR_FILENO, fatalLineNow} : LookupOverrun{errorFile, sameWords};
    const FetchResult result = fetchRecord(address, overrun, setting.bounds);
    // Whether the sandbox refused a call, kept even where the fetch got past the refusal.
    keep(refusalFile, sandboxRefusal());
    // On an error fatal ends the child before the record is written, which is why expectFatal
    // wants an empty record file.
    if (entry == Entry::AsTheProgram) {
        if (!result.Error.empty())
            fatal(result.Error);
        keep(recordFile, describe(result.Value));
    } else {
        // Both are kept whatever the result: after a failure the record is an empty one beside the
        // message, after a success the message is empty.
        keep(recordFile, describe(result.Value));
        keep(errorFile, result.Error);
    }
    std::cout.flush();
    std::fflush(stdout);
    // Skips destructors, exit handlers and stdio's own flush, hence the two flushes above.
    std::_Exit(0);
}

struct KeepStatus {
    int* into;
    // Called in the parent with the status from waitpid. An exit with 1 is kept as 1, a death by
    // signal 9 as 128 + 9 = 137. It accepts every status, leaving the verdict to expectRecord,
    // expectFatal or the test; the pointer lets the result outlive googletest's copies of this
    // object.
    bool operator()(int waitStatus) const
    {
        *into = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
        return true;
    }
};

}  // namespace

// Makes control characters visible: a newline becomes \n, an escape byte \x1b. Bytes from 0x80 up
// pass unchanged, so UTF-8 stays readable.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += {'\\', c};
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20) {
            // The longest result is four characters and the final null. Only values below 0x20 get
            // here, so c is never negative and cannot widen to more digits.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else
            out += c;
    }
    return out + "\"";
}

// One field to a line. As the texts are quoted, a newline inside a title cannot pass for the start
// of another field.
std::string describe(const Record& record)
{
    return "Time " + std::to_string(record.Time) + "\nArtist " + quoted(record.Artist) + "\nTitle "
        + quoted(record.Title) + "\nAlbum " + quoted(record.Album) + "\nYear " + quoted(record.Year) + "\nCover "
        + quoted(record.Cover) + "\n";
}

std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
{
    const auto cut = [](const std::string& text) { return text.size() > 2000 ? text.substr(0, 2000) + "..." : text; };
    return out << "\n  exit status " << outcome.status << " after " << outcome.seconds
               << " s\n  stdout: " << quoted(cut(outcome.stdoutText))
               << "\n  stderr: " << quoted(cut(outcome.stderrText))
               << (outcome.refusalText.empty() ? "" : "\n  " + outcome.refusalText);
}

Environment testRoot()
{
    return {{"SSL_CERT_FILE", certificate("ca.pem")}};
}

// Fetches the address in a child with exactly setting.env for its client variables.
Outcome fetch(const std::string& address, const ChildSetting& setting, Entry entry)
{
    // One test may fetch several times under the same names, so leftovers go first; a child that
    // dies early must not seem to have left the last one's record.
    const ChildFiles files = childFiles();
    for (const auto* path :
         {&files.stdoutPath, &files.stderrPath, &files.recordPath, &files.errorPath, &files.refusalPath})
        fs::remove(*path);

    Outcome outcome;
    const auto started = Clock::now();
    // In the threadsafe style the child is a new process that runs the test again up to this
    // statement, so whatever a test does before its fetch happens twice, and the measured seconds
    // include that start.
    EXPECT_EXIT(fetchThenExit(address, setting, files, entry), KeepStatus{&outcome.status}, "");
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    outcome.stdoutText = readFile(files.stdoutPath);
    outcome.stderrText = readFile(files.stderrPath);
    outcome.recordText = readFile(files.recordPath);
    outcome.errorText = readFile(files.errorPath);
    outcome.refusalText = readFile(files.refusalPath);
    return outcome;
}

Outcome fetch(const std::string& address, const Environment& env)
{
    return fetch(address, ChildSetting{env});
}

std::string literally(std::string_view text)
{
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

::testing::AssertionResult sameText(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // Ends at the first differing byte, or at the shorter length where one text begins the other:
    // abc against abd gives 2, ab against abc also 2.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    // Shows up to 120 bytes, starting 60 before the difference: for byte 100, from 40. The start
    // never exceeds either text's length, so substr cannot throw.
    const auto around = [at](const std::string& text) {
        const std::size_t from = at > 60 ? at - 60 : 0;
        return quoted(text.substr(from, 120));
    };
    return ::testing::AssertionFailure() << "records differ at byte " << at << " (lengths " << actual.size() << " and "
                                         << expected.size() << ")\n  got:      " << around(actual)
                                         << "\n  expected: " << around(expected);
}

// A failed ASSERT leaves this function only; the calling test goes on.
void expectRecord(const Outcome& outcome, const Record& expected)
{
    ASSERT_EQ(outcome.status, 0) << outcome;
    EXPECT_EQ(outcome.stdoutText, "Starting on GUI\n") << outcome;
    EXPECT_EQ(outcome.stderrText, "") << outcome;
    EXPECT_TRUE(sameText(outcome.recordText, describe(expected)));
}

// The fatal line must be the last line on stderr; message is a regular expression for its text.
void expectFatal(const Outcome& outcome, const std::string& message)
{
    ASSERT_EQ(outcome.status, 1) << outcome;
    EXPECT_EQ(outcome.stdoutText, "Starting on GUI\n") << "stdout must hold what was written before" << outcome;
    EXPECT_EQ(outcome.recordText, "") << "the fetch returned a record";
    ASSERT_TRUE(outcome.stderrText.ends_with('\n')) << outcome;
    const auto all = splitLines(outcome.stderrText);
    const std::string last = all.empty() ? "" : all.back();
    // regex_match must cover the whole line, so message needs no anchors. A bare | in it would
    // split the entire pattern, date included; alternatives belong in a group.
    const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + message);
    EXPECT_TRUE(std::regex_match(last, shape)) << "last line of stderr: " << quoted(last) << "\n  wanted: " << message;
}

Expect decodes(const Record& record)
{
    return {Expect::Decodes, record};
}
Expect statusError(const std::string& message)
{
    return {Expect::Status, {}, message};
}
// With the cause the fatal line must give.
Expect noResponseFrom(const std::string& cause)
{
    // The cause is plain text, not a regular expression: expectOutcome escapes it.
    return {Expect::NoResponse, {}, cause};
}
Expect unreadableAs(const std::string& message)
{
    return {Expect::Unreadable, {}, message};
}

// The address matters for NoResponse alone, whose line quotes it; for the other kinds a caller may
// pass an empty one.
void expectOutcome(const Outcome& outcome, const Expect& expect, const std::string& address)
{
    switch (expect.kind) {
    case Expect::Decodes: return expectRecord(outcome, expect.record);
    // Without a message any cause will do, but there must be one: \S.* wants at least one visible
    // character after the colon.
    case Expect::NoResponse:
        return expectFatal(outcome,
                           "Get \"" + literally(address)
                               + "\": " + (expect.message.empty() ? "\\S.*" : literally(expect.message)));
    case Expect::Status: return expectFatal(outcome, literally(expect.message));
    case Expect::Unreadable:
        // The lookahead rejects a line that opens like one of the other kinds of failure, so even
        // an expectation without a message tells an unreadable body from a missing response.
        return expectFatal(outcome,
                           R"((?!Get "|status code error|JSON decode error!))"
                               + (expect.message.empty() ? "\\S.*" : literally(expect.message)));
    case Expect::Undecodable: return expectFatal(outcome, R"(JSON decode error! \S.*)");
    }
}
