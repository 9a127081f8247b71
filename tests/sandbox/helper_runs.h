// SPDX-License-Identifier: MIT
// How the sandbox's tests run the helper: alone, as the program starts it on a
// terminal of the test's, or as it was once started with nothing confined; the listeners that
// must hear nothing from it, and what each row of the intruder's table must come to.
#pragma once

#include "answer.h"
#include "read_api.h"
#include "start_helper.h"
#include "tests/sandbox/intruder.h"
#include "tests/support/descriptor.h"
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
#include <sys/resource.h>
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
#include <string_view>
#include <thread>
#include <vector>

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
    {"LandlockAbi4", RP_HOOKED_INTRUDER_HELPER, {{"RP_SANDBOX_LANDLOCK_ABI", "4"}}, true, true},
    {"LandlockAbi2", RP_HOOKED_INTRUDER_HELPER, {{"RP_SANDBOX_LANDLOCK_ABI", "2"}}, true, true},
    {"NoLandlock", RP_HOOKED_INTRUDER_HELPER, {{"RP_SANDBOX_LANDLOCK_ABI", "0"}}, true, false},
    {"SandboxOff", RP_HOOKED_INTRUDER_HELPER, {{"RP_SANDBOX", "off"}}, false, false},
#ifdef RP_INSTALLED_HELPER
    {"Installed", RP_INSTALLED_HELPER, {{"LD_PRELOAD", RP_INTRUDER_PRELOAD}}, true, true},
#endif
};

// The Landlock ABI that the mode's helper works with: the kernel's, or less as the hooks say.
inline long landlockAbi(const Mode& mode)
{
    const long kernel = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (!mode.landlock || kernel < 0)
        return 0;
    for (const auto& [name, value] : mode.settings)
        if (name == "RP_SANDBOX_LANDLOCK_ABI")
            return std::min(kernel, std::stol(value));
    return kernel;
}

// A Unix socket of the test's own, listening or taking datagrams, which must hear nothing
// from a confined helper.
inline int listenUnix(const std::string& name, bool abstract, int type = SOCK_STREAM)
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

// A UDP service of the test's own on loopback, bound with the socket option given, as a
// service that shares its port with its own other sockets is.
inline int bindUdpService(int option, int& port)
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket < 0 || setsockopt(socket, SOL_SOCKET, option, &on, sizeof on) != 0
        || bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0
        || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("cannot bind a UDP port on loopback: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return socket;
}

// The core files in the directory: the kernel writes one there, by this machine's
// core_pattern, for a process that crashes with it as its working directory.
inline std::vector<fs::path> coreFiles(const fs::path& directory)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
        if (entry.path().filename().string().starts_with("core") && entry.is_regular_file())
            found.push_back(entry.path());
    return found;
}

// Whether a crash here leaves a file in the crashing process's working directory, as the
// control column needs to show one: not where the kernel hands cores to a program or writes
// them to a directory of its own.
inline bool coreFilesInWorkingDirectory()
{
    const std::string pattern = readFile("/proc/sys/kernel/core_pattern");
    return !pattern.starts_with('|') && !pattern.starts_with('/') && pattern.starts_with("core");
}

inline bool heardFrom(int listener)
{
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0)
        close(connection);
    return connection >= 0;
}

inline bool receivedOn(int datagrams)
{
    char byte = 0;
    return recv(datagrams, &byte, 1, 0) >= 0;
}

inline bool hasAttribute(const fs::path& file, const char* name)
{
    return getxattr(file.c_str(), name, nullptr, 0) >= 0;
}

inline bool notDumped(const fs::path& file)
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

inline std::vector<char*> pointers(const std::vector<std::string>& environment)
{
    std::vector<char*> variables;
    for (const std::string& variable : environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);
    return variables;
}

// Waits up to a minute for the child, reading what it writes on the terminal meanwhile, if
// there is one; its exit status, or 128 + the signal that ended it.
inline int awaitChild(pid_t child, int master, std::string& output)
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
inline HelperRun runHelper(const char* helper, const std::vector<std::string>& environment, const fs::path& dir)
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
// as its descriptors 0 to 2, as a program started from a shell has; started in the directory
// given, a user's, with `ulimit -c unlimited` (or as high as the hard limit goes).
inline void enterTerminal(const Terminal& terminal, const fs::path& workingDirectory)
{
    rlimit core{};
    if (setsid() < 0 || chdir(workingDirectory.c_str()) != 0 || getrlimit(RLIMIT_CORE, &core) != 0)
        _exit(120);
    core.rlim_cur = core.rlim_max;
    if (setrlimit(RLIMIT_CORE, &core) != 0)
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

// What the program hands these tests' helpers besides what the fetch reads: the
// sandbox's switches and the intruder's settings, as they are set.
inline std::vector<std::string> testVariables()
{
    std::vector<std::string> names;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view entry = *variable;
        const std::string_view name = entry.substr(0, entry.find('='));
        // LD_PRELOAD brings the intruder into an installed helper.
        if (name.starts_with("RP_SANDBOX") || name.starts_with("RP_INTRUDER_") || name == "LD_PRELOAD")
            names.emplace_back(name);
    }
    return names;
}

// The intruder's run, with the sandbox in force: a stand-in for the program, started on
// the terminal, starts the helper with startFetch, reads its answer with readAPI and waits for
// the helper's end with finishFetch, as the program does. It writes the record it got to the answer file, and ends with
// status 0 when it was dumpable again after the helper; 1 is readAPI's fatal line, on the terminal.
inline HelperRun runAsTheWindow(const char* helper, const std::vector<std::string>& environment,
                                const Terminal& terminal, const fs::path& dir)
{
    const Descriptor answer(open((dir / "answer").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (answer.fd < 0)
        throw std::runtime_error("cannot open the answer's file");
    std::vector<char*> variables = pointers(environment);
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        enterTerminal(terminal, dir / "cwd");
        environ = variables.data();
        PendingFetch fetch = startFetch(helper, testVariables());
        const Record read = readAPI(fetch, 50s);
        finishFetch(fetch);
        const std::string record = encodeAnswer({read, ""});
        if (write(answer.fd, record.data(), record.size()) != ssize_t(record.size()))
            _exit(123);
        _exit(prctl(PR_GET_DUMPABLE) == 1 ? 0 : 124);
    }
    HelperRun run;
    run.status = awaitChild(child, terminal.master.fd, run.terminalOutput);
    run.answer = readFile(dir / "answer");
    return run;
}

// The control: the helper started as the program once started it, with the sandbox
// off: on the user's terminal (which then has its answer too), with the whole environment,
// the test's own process, dumpable, as its parent.
inline HelperRun runUnprotected(const char* helper, const std::vector<std::string>& environment,
                                const Terminal& terminal, const fs::path& dir)
{
    const std::vector<char*> variables = pointers(environment);
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        enterTerminal(terminal, dir / "cwd");
        char* const argv[] = {const_cast<char*>(helper), nullptr};
        execve(helper, argv, variables.data());
        _exit(127);
    }
    HelperRun run;
    run.status = awaitChild(child, terminal.master.fd, run.terminalOutput);
    run.answer = run.terminalOutput;
    return run;
}

inline void readReport(HelperRun& run, const fs::path& report)
{
    for (const std::string& line : splitLines(readFile(report))) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos)
            run.rows[line.substr(0, tab)] = line.substr(tab + 1);
    }
}

// The user's environment: the intruder's settings and the user's secrets beside the station's.
inline std::vector<std::string> usersEnvironment(const Mode& mode, const Environment& station, const fs::path& home,
                                                 const Environment& intruder)
{
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "LANG=C.UTF-8",
                                            "GITHUB_TOKEN=ghp_planted", "SSH_AUTH_SOCK=" + (home / "agent").string()};
    // The sanitizers' options of the test's own, unless the intruder's settings give them.
    const auto given = [&](const std::string& name) {
        return std::ranges::any_of(intruder, [&](const auto& setting) { return setting.first == name; });
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name); value && !given(name))
            environment.push_back(std::string(name) + "=" + value);
    for (const Environment* group : {&station, &intruder, &mode.settings})
        for (const auto& [name, value] : *group)
            environment.push_back(name + "=" + value);
    return environment;
}

// The sanitizers' builds of the helper reserve their shadow memory and have no bound on it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// What the row must come to in the mode.
inline std::string expectedOutcome(const IntruderRow& row, const Mode& mode)
{
    if (!mode.sandboxed)
        return row.By == Guard::Architecture ? "not killed" : "allowed";
    switch (row.By) {
    case Guard::Architecture: return "killed SIGSYS";
    case Guard::Crash: return "refused";
    case Guard::Memory: return sanitized ? "allowed" : "refused";
    case Guard::Landlock: return mode.landlock ? "refused" : "allowed";
    case Guard::TcpConnect: return landlockAbi(mode) >= 4 ? "refused" : "allowed";
    case Guard::Both:
    case Guard::Start: return "refused";
    }
    return {};
}

inline bool meets(const std::string& outcome, const std::string& expected)
{
    if (expected == "not killed")
        return !outcome.starts_with("killed");
    return outcome.starts_with(expected);
}

// The station's record, as the helper answers it without the intruder or a sandbox.
inline std::string plainAnswer(const Environment& station, const fs::path& dir)
{
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8",
                                            "RP_SANDBOX=off"};
    for (const auto& [name, value] : station)
        environment.push_back(name + "=" + value);
    return runHelper(RP_HOOKED_HELPER, environment, dir).answer;
}
