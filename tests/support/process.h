// SPDX-License-Identifier: MIT
#pragma once

// Child processes for tests: servers that run beside a test, and programs run to completion.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct Command {
    std::vector<std::string> argv{};                            // argv[0] is looked up on PATH when it holds no slash
    std::vector<std::pair<std::string, std::string>> setEnv{};  // on top of this process's environment
    std::vector<std::string> unsetEnv{};
    std::string stderrPath{};  // empty: the child shares this process's stderr
};

// Exit statuses are the exit code, or 128 + the signal number for a child that was killed.

// A child running beside the test; its stdout is a pipe read through readLine.
// Destroying it stops it.
struct BackgroundProcess {
    pid_t pid = -1;
    int stdoutPipe = -1;
    std::string unread;         // stdout received but not yet handed out as lines
    std::optional<int> status;  // once reaped

    BackgroundProcess() = default;
    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
    ~BackgroundProcess();
};

// Throws std::runtime_error when the program cannot be started.
BackgroundProcess startProcess(const Command& command);

// The next line of the child's stdout without its line feed; nothing on timeout or end of output.
std::optional<std::string> readLine(BackgroundProcess& child, std::chrono::milliseconds timeout);

// Reads the "ready PORT" line that the fixture servers print once they listen.
std::optional<int> readReadyPort(BackgroundProcess& child, std::chrono::milliseconds timeout);

// Waits for the child to end by itself, keeping its remaining stdout in unread. Nothing on timeout.
std::optional<int> waitForExit(BackgroundProcess& child, std::chrono::milliseconds timeout);

// SIGTERM, then SIGKILL if it has not ended within two seconds; reaps it. Harmless when done.
void stopProcess(BackgroundProcess& child);

struct FinishedProcess {
    int status = -1;
    bool timedOut = false;  // killed with SIGKILL at the timeout
    std::string stdoutText;
    std::string stderrText;
};

// Runs the program with stdin from /dev/null until it ends or the timeout passes.
FinishedProcess runProcess(const Command& command, std::chrono::milliseconds timeout);

// A TCP port on 127.0.0.1 that was free a moment ago, for servers that cannot report their own.
int freeLoopbackPort();

// A TCP socket of the test's own listening on 127.0.0.1, its port chosen by the kernel and
// set in port; flags go with the socket's type, as SOCK_NONBLOCK.
int listenOnLoopback(int& port, int flags = 0);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool acceptsConnections(int port);

// How to start a program so that the test may read its /proc/PID/fd, exe and environ after it
// has made itself not dumpable, which hides them from an ordinary user: as it is, for root;
// else as root of a user namespace of the test's own (unshare -r: mapped to itself, a process
// without capabilities there stays hidden). Where such namespaces are refused, why, for
// "not offered here".
struct Inspectable {
    std::vector<std::string> Prefix;  // to put before the program's command
    std::string Refusal;              // empty where the program can be started so
};
Inspectable inspectable();
