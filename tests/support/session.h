// SPDX-License-Identifier: MIT
#pragma once

// A session of a test's own: an X server, the stand-in station (tests/fixtures/station.py over
// TLS, with the certificates of make-certs.sh) behind the CONNECT proxy that routes the
// station's address to it, and the program started with exactly the environment given.

#include "tests/support/files.h"
#include "tests/support/process.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Environment = std::vector<std::pair<std::string, std::string>>;

// Asks again every 20 ms until the condition holds; false if it still does not at the timeout.
bool waitFor(const auto& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A process that leads a process group of its own, so that whatever it starts (activated
// services, helper clients) is stopped with it. Orphans of the group are reaped here too.
class ProcessGroup {
public:
    ProcessGroup() = default;
    explicit ProcessGroup(Command command);
    ~ProcessGroup();
    ProcessGroup(ProcessGroup&&) = default;
    ProcessGroup& operator=(ProcessGroup&& other) noexcept;
    BackgroundProcess& leader() { return leader_; }
    void stop();

private:
    BackgroundProcess leader_;
};

// Xvfb on the first free display number, at 24 bits and 96 DPI, so that the same widget always
// has the same pixels. Goes with the test even if the test is killed, and so does all on it.
class Xvfb {
public:
    Xvfb(const std::filesystem::path& logs, int width = 1280, int height = 1024);
    const std::string& display() const { return display_; }

private:
    ProcessGroup server_;
    std::string display_;
};

// Where make-certs.sh has put the test root (ca.pem, cadir/) and the servers' certificates.
const std::filesystem::path& certificateDirectory();

// How the stand-in station is started.
struct StationSetup {
    std::string answer;                  // JSON served at /api/now_playing; empty: the station's own record
    std::string path;                    // or it answers there as at this path, such as "status/503"
    std::string certificate = "server";  // one of make-certs.sh's, such as "wrong" or "leaf2-chain"
    std::vector<std::string> options;    // more of station.py's options, such as {"--delay", "2"}
};

// station.py, serving the setup's answer from logs/answer.json, logging its request lines to
// logs/station-requests.log and the requests' whole heads to logs/station-heads.log.
class Station {
public:
    Station(const std::filesystem::path& logs, const StationSetup& setup);
    int port() const { return port_; }
    const std::filesystem::path& requestLog() const { return requestLog_; }
    const std::filesystem::path& headLog() const { return headLog_; }

private:
    BackgroundProcess server_;
    std::filesystem::path requestLog_;
    std::filesystem::path headLog_;
    int port_ = 0;
};

// connect_proxy.py, routing the station's address api.radioparadise.com:443 to
// 127.0.0.1:stationPort, and logging its request lines to logs/proxy-requests.log and the
// requests' whole heads to logs/proxy-heads.log.
class ConnectProxy {
public:
    ConnectProxy(const std::filesystem::path& logs, int stationPort);
    int port() const { return port_; }
    const std::filesystem::path& requestLog() const { return requestLog_; }
    const std::filesystem::path& headLog() const { return headLog_; }
    Environment environment() const;

private:
    BackgroundProcess server_;
    std::filesystem::path requestLog_;
    std::filesystem::path headLog_;
    int port_ = 0;
};

// What the program needs to reach the station's address through a proxy at 127.0.0.1:proxyPort:
// that proxy, and the test root to trust.
Environment throughProxy(int proxyPort);

// The station and its proxy; environment() is all that the program needs to reach it.
class StationBehindProxy {
public:
    StationBehindProxy(const std::filesystem::path& logs, const StationSetup& setup);
    const Station& station() const { return station_; }
    const ConnectProxy& proxy() const { return proxy_; }
    Environment environment() const { return proxy_.environment(); }

private:
    Station station_;
    ConnectProxy proxy_;
};

// The command with exactly the environment given, on top of PATH, HOME, TZ, LANG=C.UTF-8 and
// the sanitizers' options: nothing of the developer's desktop (display, bus, proxies, Qt
// settings) leaks in.
Command isolated(std::vector<std::string> argv, const Environment& environment);

// The program, isolated, its stderr into that file.
BackgroundProcess startProgram(const std::filesystem::path& program, const Environment& environment,
                               const std::filesystem::path& stderrFile);

// runs/<suite>.<test> under the given directory, emptied: its logs and screenshots stay for a look.
std::filesystem::path runDir(const std::filesystem::path& runs);

// A private XDG_RUNTIME_DIR in the parent: Qt and Weston want it, at mode 0700.
std::filesystem::path makeRuntimeDir(const std::filesystem::path& parent);
