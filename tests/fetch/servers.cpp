// SPDX-License-Identifier: MIT
#include "tests/fetch/servers.h"

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/session.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Starts test servers when their ports are first asked for and hands the same numbers to later
// callers, death-test children included. port() turns a Server into a setup and goes through
// sharedPort, which runs the start function only when the environment holds no port under that
// name. Servers started here stay in one Owned object until TearDown empties it, and a process
// that inherits a port owns no server for it.
struct Owned {
    std::map<std::string, Station> stations;
    std::optional<ConnectProxy> proxy;
    std::map<std::string, BackgroundProcess> servers;  // the others: nginx, the name server
};

Owned& owned()
{
    static Owned state;
    return state;
}

}  // namespace

std::string certificate(const std::string& name)
{
    return (certificateDirectory() / name).string();
}

// Each stand-in's own folder for its logs, since their file names are fixed; the death-test
// child, which starts none, finds the logs where session.h says they are. Made on first use:
// a test may empty a log before its server has started.
fs::path serverDirectory(const std::string& name)
{
    const fs::path directory = fs::path(scratch()) / name;
    fs::create_directories(directory);
    return directory;
}

// The station that the others, the proxy included, lead to.
fs::path stationDirectory()
{
    return serverDirectory("station");
}
std::string answerPath()
{
    return (stationDirectory() / "answer.json").string();
}
std::string stationLog()
{
    return (stationDirectory() / "station-requests.log").string();
}
std::string stationHeads()
{
    return (stationDirectory() / "station-heads.log").string();
}
std::string proxyLog()
{
    return (serverDirectory("proxy") / "proxy-requests.log").string();
}
std::string proxyHeads()
{
    return (serverDirectory("proxy") / "proxy-heads.log").string();
}
std::string nginxDirectory()
{
    return serverDirectory("nginx").string();
}

int sharedPort(const std::string& name, const std::function<int()>& start)
{
    std::string variable = "RP_FETCH_TEST_PORT_" + name;
    // "self-signed" ends up as RP_FETCH_TEST_PORT_SELF_SIGNED. Names that differ only in case, or
    // in a dash against an underscore, would therefore share a port. The cast matters because
    // toupper is undefined for negative char values.
    for (char& c : variable)
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Taken in a child that inherited the variable and also on later calls in the process that set
    // it, so start runs once per name.
    if (const char* inherited = std::getenv(variable.c_str()))
        return std::stoi(inherited);
    const int port = start();
    // Set only after start has returned: if it throws, the variable stays unset and the next call
    // tries again.
    setenv(variable.c_str(), std::to_string(port).c_str(), 1);
    return port;
}

void keepServer(const std::string& name, BackgroundProcess server)
{
    // emplace leaves an existing entry as it is, so each kept server needs a name of its own.
    owned().servers.emplace(name, std::move(server));
}

namespace {

int stationPort(const std::string& name, const StationSetup& setup)
{
    return sharedPort(name, [&] {
        // The port is read from the Station stored in the map, which lives on after this lambda;
        // if its constructor throws, nothing is stored.
        return owned().stations.emplace(name, Station(serverDirectory(name), setup)).first->second.port();
    });
}

// nginx serves the Station's answer file; it cannot report its port, so it is given one.
int startNginx()
{
    port(Server::Station);  // which writes the answer file
    const std::string dir = nginxDirectory();
    const std::string config = readFile(fixtures + "/nginx-h2.conf.in");
    // Each attempt picks a new port and fills a fresh copy of the template, because another
    // process can take the port between the choice and nginx binding it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = freeLoopbackPort();
        std::string text = config;
        const std::map<std::string, std::string> values{{"@DIR@", dir},
                                                        {"@PORT@", std::to_string(port)},
                                                        {"@CERT@", certificate("server.pem")},
                                                        {"@KEY@", certificate("server.key")},
                                                        {"@ANSWER@", answerPath()}};
        // The search goes on behind the inserted value, so a path that happens to contain the
        // placeholder cannot make the loop run forever.
        for (const auto& [name, value] : values)
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
                text.replace(at, name.size(), value);
        writeFile(dir + "/nginx.conf", text);

        BackgroundProcess server =
            startProcess({.argv = {nginx, "-p", dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
                          .stderrPath = dir + "/stderr.log"});
        const auto deadline = Clock::now() + 10s;
        // The zero timeout only polls: an nginx that has already exited ends the wait at once,
        // instead of using up the 10 seconds. Three attempts can thus take about 30 seconds at
        // worst.
        while (Clock::now() < deadline && !waitForExit(server, 0ms)) {
            if (acceptsConnections(port)) {
                // Moved out before the return, since the local variable ends with this loop pass.
                owned().servers.emplace("nginx", std::move(server));
                return port;
            }
            std::this_thread::sleep_for(20ms);
        }
        // Most likely someone took the port meanwhile.
    }
    throw std::runtime_error("nginx did not start: " + readFile(dir + "/error.log") + readFile(dir + "/stderr.log"));
}

}  // namespace

int port(Server server)
{
    using enum Server;
    switch (server) {
    case Station: return stationPort("station", {.answer = answerJson});
    case SelfSigned: return stationPort("self-signed", {.certificate = "self"});
    case WrongName: return stationPort("wrong-name", {.certificate = "wrong"});
    case Expired: return stationPort("expired", {.certificate = "expired"});
    case LeafOnly: return stationPort("leaf-only", {.certificate = "leaf2"});
    case FullChain: return stationPort("full-chain", {.certificate = "leaf2-chain"});
    // The inner call runs first and starts the Station if need be. Its port number can be used
    // again here because the address differs, ::1 instead of 127.0.0.1.
    case Ipv6: return stationPort("ipv6", {.options = {"--host", "::1", "--port", std::to_string(port(Station))}});
    case Slow: return stationPort("slow", {.options = {"--delay", "0.6"}});
    case TlsStall: return stationPort("tls-stall", {.options = {"--tls-stall"}});
    case ConnectStall: return stationPort("connect-stall", {.options = {"--connect-stall"}});
    case Plain:
        return stationPort("plain",
                           {.options = {"--plain", "--host", "127.0.0.2", "--port", std::to_string(port(Station))}});
    case OtherPort: return stationPort("other-port", {});
    case Nginx: return sharedPort("nginx", startNginx);
    // The number is shared like the others, but no process is started or stored for it.
    case Closed: return sharedPort("closed", freeLoopbackPort);
    }
    throw std::logic_error("unknown server");
}

std::string origin(Server server)
{
    // An IPv6 address needs brackets in a URL, to keep its own colons apart from the one before
    // the port.
    const std::string host = server == Server::Ipv6 ? "[::1]" : "127.0.0.1";
    return "https://" + host + ":" + std::to_string(port(server));
}

// The CONNECT proxy; the station's own name leads to the Station server.
int proxyPort()
{
    return sharedPort("proxy",
                      [] { return owned().proxy.emplace(serverDirectory("proxy"), port(Server::Station)).port(); });
}

// Dependents go before the stations they lead to. The port variables stay set, so a later
// sharedPort call would still return the number of a server that is gone.
void FetchEnvironment::TearDown()
{
    owned().servers.clear();
    owned().proxy.reset();
    owned().stations.clear();
}
