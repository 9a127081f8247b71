// SPDX-License-Identifier: MIT
// The fetch against stand-in servers on loopback: the test session's stations and proxy, nginx,
// a name server that never answers. Each fetch runs in a death-test child that ends as the
// program does, with the fatal line on a failure; the parent looks at what the child left behind.

#include "nowplaying/fatal.h"
#include "nowplaying/fetch_ports.h"
#include "nowplaying/helper_fetch.h"
#include "nowplaying/record.h"
#include "nowplaying/sandbox.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/session.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string fixtures = RP_FIXTURES;
const std::string python = RP_PYTHON;
const std::string nginx = RP_NGINX;
const std::string locales = RP_LOCALES;
const std::string version = RP_VERSION;

constexpr std::size_t cap = 4 * 1024 * 1024;

// What station.py serves at /ok.
const Record okRecord{1734712345,  "Bonobo", "Kerala",
                      "Migration", "2017",   "https://img.radioparadise.com/covers/l/B01N5P6WCT.jpg"};

// What the stand-ins serve at /api/now_playing, from a file: keys in any case, extra members.
const std::string answerJson = R"json({"Time": 1734712400, "ARTIST": "Sigur Rós", "Title": "Hoppípolla\n(live)",
 "album": "Takk…", "year": "2005", "cover": "https://img.radioparadise.com/covers/l/B000BDJ1UU.jpg",
 "song_id": 7, "extra": {"nested": [1, 2.5, {"title": "not this one"}]}})json";
const Record answerRecord{1734712400, "Sigur Rós", "Hoppípolla\n(live)",
                          "Takk…",    "2005",      "https://img.radioparadise.com/covers/l/B000BDJ1UU.jpg"};

// One of make-certs.sh's files, made once per build.
std::string certificate(const std::string& name)
{
    return (certificateDirectory() / name).string();
}

// A "threadsafe" death test runs the test again from its start in a fresh process. The first
// process makes the scratch directory and starts the servers; it hands them down through the
// environment, so that the child talks to the same servers and writes where the parent reads.

const char* const scratchVariable = "RP_FETCH_TEST_SCRATCH";

struct Owned {
    std::string scratch;  // empty unless this process made it
    std::map<std::string, Station> stations;
    std::optional<ConnectProxy> proxy;
    std::map<std::string, BackgroundProcess> servers;  // the others: nginx, the name server
};

Owned& owned()
{
    static Owned state;
    return state;
}

const std::string& scratch()
{
    static const std::string directory = [] {
        if (const char* inherited = std::getenv(scratchVariable))
            return std::string(inherited);
        std::string path = (fs::temp_directory_path() / "rp-fetch-XXXXXX").string();
        if (mkdtemp(path.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        owned().scratch = path;
        setenv(scratchVariable, path.c_str(), 1);
        return path;
    }();
    return directory;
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

// A port made once and then reused by this process and its death-test children; start keeps
// the server it starts in owned().
int sharedPort(const std::string& name, const std::function<int()>& start)
{
    std::string variable = "RP_FETCH_TEST_PORT_" + name;
    for (char& c : variable)
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const char* inherited = std::getenv(variable.c_str()))
        return std::stoi(inherited);
    const int port = start();
    setenv(variable.c_str(), std::to_string(port).c_str(), 1);
    return port;
}

int stationPort(const std::string& name, const StationSetup& setup)
{
    return sharedPort(name, [&] {
        return owned().stations.emplace(name, Station(serverDirectory(name), setup)).first->second.port();
    });
}

enum class Server {
    Station,       // the server certificate from the test root
    SelfSigned,    // right names, but signed by nobody anyone trusts
    WrongName,     // signed by the test root for wrong.example only
    Expired,       // signed by the test root, valid only in January 2020
    LeafOnly,      // below the second root, but presents its leaf without the intermediate
    FullChain,     // the same leaf with its intermediate
    Ipv6,          // the station on ::1, on the Station's port
    Slow,          // waits 12 s before it answers
    TlsStall,      // takes the connection and never says a word
    ConnectStall,  // never completes the TCP handshake
    Plain,         // plain HTTP on 127.0.0.2, on the Station's port
    OtherPort,     // the station again, on a port of its own
    Nginx,         // nginx over HTTP/2
    Closed,        // nothing listens
};

int port(Server server);

// nginx serves the Station's answer file; it cannot report its port, so it is given one.
int startNginx()
{
    port(Server::Station);  // which writes the answer file
    const std::string dir = nginxDirectory();
    const std::string config = readFile(fixtures + "/nginx-h2.conf.in");
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = freeLoopbackPort();
        std::string text = config;
        const std::map<std::string, std::string> values{{"@DIR@", dir},
                                                        {"@PORT@", std::to_string(port)},
                                                        {"@CERT@", certificate("server.pem")},
                                                        {"@KEY@", certificate("server.key")},
                                                        {"@ANSWER@", answerPath()}};
        for (const auto& [name, value] : values)
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
                text.replace(at, name.size(), value);
        writeFile(dir + "/nginx.conf", text);

        BackgroundProcess server =
            startProcess({.argv = {nginx, "-p", dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
                          .stderrPath = dir + "/stderr.log"});
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && !waitForExit(server, 0ms)) {
            if (acceptsConnections(port)) {
                owned().servers.emplace("nginx", std::move(server));
                return port;
            }
            std::this_thread::sleep_for(20ms);
        }
        // Most likely someone took the port meanwhile.
    }
    throw std::runtime_error("nginx did not start: " + readFile(dir + "/error.log") + readFile(dir + "/stderr.log"));
}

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
    case Ipv6: return stationPort("ipv6", {.options = {"--host", "::1", "--port", std::to_string(port(Station))}});
    case Slow: return stationPort("slow", {.options = {"--delay", "12"}});
    case TlsStall: return stationPort("tls-stall", {.options = {"--tls-stall"}});
    case ConnectStall: return stationPort("connect-stall", {.options = {"--connect-stall"}});
    case Plain:
        return stationPort("plain",
                           {.options = {"--plain", "--host", "127.0.0.2", "--port", std::to_string(port(Station))}});
    case OtherPort: return stationPort("other-port", {});
    case Nginx: return sharedPort("nginx", startNginx);
    case Closed: return sharedPort("closed", freeLoopbackPort);
    }
    throw std::logic_error("unknown server");
}

std::string origin(Server server)
{
    const std::string host = server == Server::Ipv6 ? "[::1]" : "127.0.0.1";
    return "https://" + host + ":" + std::to_string(port(server));
}

// The CONNECT proxy; the station's own name leads to the Station server.
int proxyPort()
{
    return sharedPort("proxy",
                      [] { return owned().proxy.emplace(serverDirectory("proxy"), port(Server::Station)).port(); });
}

// The certificates come with the build; the servers go with the process that started them.
class FetchEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        owned().servers.clear();
        owned().proxy.reset();
        owned().stations.clear();
        if (!owned().scratch.empty()) {
            std::error_code ignored;
            fs::remove_all(owned().scratch, ignored);
        }
    }
};

// Everything a fetch could pick up from the machine's environment.
const char* const clientVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",    "ALL_PROXY",
                                       "all_proxy",   "NO_PROXY",    "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

struct ChildFiles {
    std::string stdoutPath, stderrPath, recordPath, errorPath, refusalPath;
};

// Named after the test, so the death-test child, which runs the test again, finds the same files.
ChildFiles childFiles()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::string dir = scratch() + "/" + name;
    fs::create_directories(dir);
    return {dir + "/stdout", dir + "/stderr", dir + "/record", dir + "/error", dir + "/refusal"};
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += {'\\', c};
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else
            out += c;
    }
    return out + "\"";
}

std::string describe(const Record& record)
{
    return "Time " + std::to_string(record.Time) + "\nArtist " + quoted(record.Artist) + "\nTitle "
        + quoted(record.Title) + "\nAlbum " + quoted(record.Album) + "\nYear " + quoted(record.Year) + "\nCover "
        + quoted(record.Cover) + "\n";
}

// A file or directory of the test's own in place of a system one, seen by the child alone.
struct BindMount {
    std::string source, target;
};

// A network of the child's own, as a desktop without a proxy sees the station: a name server on
// 127.0.0.1:53 that gives the station's name 127.0.0.1 and ::1, and the station's port 443 on
// both, relayed to the test's station. What it is asked and what it relays are noted in Log.
struct StationByName {
    int StationPort = 0;
    bool AnswersA = true;     // else an empty answer to A
    bool AnswersAaaa = true;  // else an empty answer to AAAA
    std::string Log;
};

// The child's surroundings: its client variables, its locale and the files it sees.
struct ChildSetting {
    Environment env;
    std::string locale{};  // one of the test's own locales; empty: the one the tests run under
    std::vector<BindMount> mounts{};
    // A network of the child's own, with only loopback, where a name server on 127.0.0.1
    // takes queries and never answers; the first query it takes is noted in this file.
    std::string silentResolverLog{};
    std::optional<StationByName> stationByName{};
};

// Makes the namespaces the setting asks for. Root makes them as they are; anyone else first
// makes a user namespace, its own uid and gid mapped to themselves, in which it may.
// On an emulated machine (RP_TESTS_EMULATED) the work around a bound takes many times its own
// time: a timed upper bound is not offered there, while the outcome and lower bounds still are.
bool timedBoundsOffered()
{
    return std::getenv("RP_TESTS_EMULATED") == nullptr;
}

#define SKIP_UNLESS_TIMED_BOUNDS_OFFERED()                                                                             \
    if (!timedBoundsOffered())                                                                                         \
    GTEST_SKIP() << "not offered here: the upper bound is timed, on an emulated machine"

bool enterNamespaces(int flags)
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0)
        return unshare(flags) == 0;
    if (unshare(flags | CLONE_NEWUSER) != 0)
        return false;
    try {
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// A network of a child's own starts with loopback down.
bool bringLoopbackUp()
{
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0)
        return false;
    loopback.ifr_flags |= IFF_UP;
    if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0)
        return false;
    close(control);
    return true;
}

// In a network of the child's own: loopback up, and a name server on 127.0.0.1 that reads
// queries and answers none.
bool startSilentResolver(const std::string& log)
{
    if (!bringLoopbackUp())
        return false;

    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Opened here: the fetch's sandbox, which the thread shares, lets nothing be opened for writing.
    const int logFile = open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (server < 0 || logFile < 0 || bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return false;
    std::thread([server, logFile] {
        char query[512];
        if (recv(server, query, sizeof query, 0) > 0 && write(logFile, "asked\n", 6) != 6)
            std::_Exit(95);
        for (;;)
            recv(server, query, sizeof query, 0);
    }).detach();
    return true;
}

// A descriptor of the test's own, closed with it.
struct Descriptor {
    int Fd = -1;
    Descriptor() = default;
    explicit Descriptor(int fd)
        : Fd(fd)
    { }
    Descriptor(Descriptor&& other) noexcept
        : Fd(std::exchange(other.Fd, -1))
    { }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(Fd, other.Fd);
        return *this;
    }
    ~Descriptor()
    {
        if (Fd >= 0)
            close(Fd);
    }
};

const std::string stationName = "api.radioparadise.com";
constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAaaa = 28;

std::uint16_t bigEndian16(std::string_view bytes, std::size_t at)
{
    return std::uint16_t(static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]));
}

void putBigEndian16(std::string& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = char(value >> 8);
    bytes[at + 1] = char(value & 0xff);
}

// What a name server is asked.
struct Question {
    std::string Name;  // dotted, as asked
    std::uint16_t Type = 0;
    std::size_t End = 0;  // where the question ends in the query
};

// The query's one question; nothing when the message is no query of one question.
std::optional<Question> readQuestion(std::string_view query)
{
    if (query.size() < 12 || (query[2] & 0x80) != 0 || bigEndian16(query, 4) != 1)
        return std::nullopt;
    Question question;
    std::size_t at = 12;
    for (;;) {
        if (at >= query.size())
            return std::nullopt;
        const std::size_t length = static_cast<unsigned char>(query[at++]);
        if (length == 0)
            break;
        if (length > 63 || at + length > query.size())
            return std::nullopt;
        if (!question.Name.empty())
            question.Name += '.';
        question.Name.append(query.substr(at, length));
        at += length;
    }
    if (at + 4 > query.size())
        return std::nullopt;
    question.Type = bigEndian16(query, at);
    question.End = at + 4;
    return question;
}

std::string typeName(std::uint16_t type)
{
    return type == typeA ? "A" : type == typeAaaa ? "AAAA" : "type " + std::to_string(type);
}

// Built from the query: its id and question, QR and RA set, its opcode and RD kept. The
// station's name gets one record where the setting answers the type, else none; any other
// name, NXDOMAIN.
std::string replyTo(std::string_view query, const Question& question, const StationByName& setting)
{
    std::string reply(query.substr(0, question.End));
    const bool station = strcasecmp(question.Name.c_str(), stationName.c_str()) == 0;
    reply[2] = char(0x80 | (query[2] & 0x79));
    reply[3] = char(station ? 0x80 : 0x83);
    std::string address;
    if (station && question.Type == typeA && setting.AnswersA)
        address = std::string("\x7f\x00\x00\x01", 4);
    else if (station && question.Type == typeAaaa && setting.AnswersAaaa)
        address = std::string(15, '\0') + '\x01';
    putBigEndian16(reply, 6, address.empty() ? 0 : 1);
    putBigEndian16(reply, 8, 0);
    putBigEndian16(reply, 10, 0);
    if (!address.empty()) {
        // The name as a pointer to the question's, at offset 12; class IN, 60 seconds to live.
        std::string record(12, '\0');
        putBigEndian16(record, 0, 0xc00c);
        putBigEndian16(record, 2, question.Type);
        putBigEndian16(record, 4, 1);
        putBigEndian16(record, 8, 60);
        putBigEndian16(record, 10, std::uint16_t(address.size()));
        reply += record + address;
    }
    return reply;
}

// What is made before the child's own network cuts it off from the station: a socket stays in
// the network it was made in. One socket for each of the listeners that lead to the station.
struct StationLink {
    Descriptor Log;
    std::vector<Descriptor> ToStation;
};

StationLink linkToStation(const StationByName& setting)
{
    StationLink link{Descriptor(open(setting.Log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)), {}};
    sockaddr_in station{};
    station.sin_family = AF_INET;
    station.sin_port = htons(std::uint16_t(setting.StationPort));
    station.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int count = 0; count < 2; ++count) {
        Descriptor socketToStation(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (socketToStation.Fd < 0
            || connect(socketToStation.Fd, reinterpret_cast<const sockaddr*>(&station), sizeof station) != 0)
            std::_Exit(97);
        link.ToStation.push_back(std::move(socketToStation));
    }
    if (link.Log.Fd < 0)
        std::_Exit(97);
    return link;
}

bool note(const Descriptor& log, const std::string& line)
{
    const std::string text = line + "\n";
    return write(log.Fd, text.data(), text.size()) == ssize_t(text.size());
}

// The test cannot be made here: noted, and the child ends with 98.
[[noreturn]] void notOffered(const Descriptor& log, const std::string& what)
{
    note(log, "not offered here: " + what);
    std::_Exit(98);
}

Descriptor boundSocket(int type, const sockaddr* address, socklen_t size)
{
    Descriptor bound(socket(address->sa_family, type | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (bound.Fd < 0
        || (address->sa_family == AF_INET6 && setsockopt(bound.Fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        || bind(bound.Fd, address, size) != 0 || (type == SOCK_STREAM && listen(bound.Fd, 4) != 0))
        std::_Exit(97);
    return bound;
}

// One connection of the fetch's, taken on a listener, and one of the sockets to the station.
struct Relay {
    Descriptor Inner, Outer;
    bool InnerReading = true, OuterReading = true;
};

// Passes on what one side sent; at its end, or when the other cannot take it, the other side's
// sending ends too.
void pass(const Descriptor& from, const Descriptor& to, bool& reading)
{
    char buffer[16384];
    const ssize_t count = recv(from.Fd, buffer, sizeof buffer, 0);
    for (ssize_t sent = 0; count > 0;) {
        const ssize_t now = send(to.Fd, buffer + sent, std::size_t(count - sent), MSG_NOSIGNAL);
        if (now <= 0)
            break;
        sent += now;
        if (sent == count)
            return;
    }
    shutdown(to.Fd, SHUT_WR);
    reading = false;
}

bool answerQuery(const Descriptor& nameServer, const StationByName& setting, const Descriptor& log)
{
    char query[512];
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    const ssize_t count =
        recvfrom(nameServer.Fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (count < 0)
        return false;
    const std::string_view message(query, std::size_t(count));
    const auto question = readQuestion(message);
    if (!question)
        return note(log, "unreadable query");
    const std::string reply = replyTo(message, *question, setting);
    return note(log, "asked " + typeName(question->Type) + " " + question->Name)
        && sendto(nameServer.Fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromSize)
        == ssize_t(reply.size());
}

// In the child's own network: loopback up, then the name server and the station's port bound
// on it, and served by a process of their own, out of reach of the fetch's sandbox, whose
// seccomp filter every thread of the fetch's process shares. That process is this one, and
// it ends with the fetch's exit status once it has reaped the fetch; the fetch goes on in the
// forked child, for which this returns.
void startStationByName(const StationByName& setting, StationLink link)
{
    if (!bringLoopbackUp())
        std::_Exit(97);
    const Descriptor probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.Fd < 0 || readFile("/proc/sys/net/ipv6/conf/lo/disable_ipv6") != "0\n")
        notOffered(link.Log, "no IPv6 on loopback");

    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ipv4.sin_port = htons(53);
    const Descriptor nameServer = boundSocket(SOCK_DGRAM, reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4);
    ipv4.sin_port = htons(443);
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_addr = in6addr_loopback;
    ipv6.sin6_port = htons(443);
    const std::pair<Descriptor, std::string> listeners[] = {
        {boundSocket(SOCK_STREAM, reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4), "127.0.0.1"},
        {boundSocket(SOCK_STREAM, reinterpret_cast<const sockaddr*>(&ipv6), sizeof ipv6), "::1"}};

    // The fetch holds the writing end until it ends, which is how the server learns of its end.
    int fetchRunning[2];
    if (pipe2(fetchRunning, O_CLOEXEC) != 0)
        std::_Exit(97);
    const pid_t fetcher = fork();
    if (fetcher < 0)
        std::_Exit(97);
    if (fetcher == 0) {
        close(fetchRunning[0]);
        return;
    }
    close(fetchRunning[1]);
    const Descriptor fetchEnded(fetchRunning[0]);

    bool broken = false;
    std::vector<Relay> relays;
    std::size_t unusedToStation = 0;
    for (;;) {
        std::vector<pollfd> watched{{fetchEnded.Fd, POLLIN, 0},
                                    {nameServer.Fd, POLLIN, 0},
                                    {listeners[0].first.Fd, POLLIN, 0},
                                    {listeners[1].first.Fd, POLLIN, 0}};
        for (const Relay& relay : relays) {
            watched.push_back({relay.InnerReading ? relay.Inner.Fd : -1, POLLIN, 0});
            watched.push_back({relay.OuterReading ? relay.Outer.Fd : -1, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            broken = true;
            break;
        }
        if (watched[0].revents != 0)
            break;
        if (watched[1].revents != 0 && !answerQuery(nameServer, setting, link.Log))
            broken = true;
        for (std::size_t at = 0; at < relays.size(); ++at) {
            Relay& relay = relays[at];
            if (watched[4 + 2 * at].revents != 0)
                pass(relay.Inner, relay.Outer, relay.InnerReading);
            if (watched[5 + 2 * at].revents != 0)
                pass(relay.Outer, relay.Inner, relay.OuterReading);
        }
        std::erase_if(relays, [](const Relay& relay) { return !relay.InnerReading && !relay.OuterReading; });
        for (std::size_t at = 0; at < 2; ++at) {
            if (watched[2 + at].revents == 0)
                continue;
            Descriptor accepted(accept4(listeners[at].first.Fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted.Fd < 0 || unusedToStation == link.ToStation.size()
                || !note(link.Log, "relayed from " + listeners[at].second)) {
                broken = true;
                continue;
            }
            relays.push_back({std::move(accepted), std::move(link.ToStation[unusedToStation++])});
        }
    }

    int status = 0;
    while (waitpid(fetcher, &status, 0) < 0)
        if (errno != EINTR)
            std::_Exit(97);
    if (broken)
        std::_Exit(97);
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// AsTheProgram: a failure ends the child with the fatal line, as the window's process does
// with the helper's answer; FetchRecord: the child keeps what fetchRecord hands back.
enum class Entry { AsTheProgram, FetchRecord };

// Exit statuses 90 to 97 say the child could not be set up: its stdout or stderr (90, 91), its
// namespaces or a bind mount (92, 93), the locale (94), the silent name server (95), the
// fetch helper's sandbox (96), in which the fetch runs as in the helper, or the station by
// name (97); 98, that what the station by name needs is not offered here.
[[noreturn]] void fetchThenExit(const std::string& address, const ChildSetting& setting, const ChildFiles& files,
                                Entry entry)
{
    for (const char* name : clientVariables)
        unsetenv(name);
    for (const auto& [name, value] : setting.env)
        setenv(name.c_str(), value.c_str(), 1);

    std::optional<StationLink> stationLink;
    if (setting.stationByName)
        stationLink = linkToStation(*setting.stationByName);
    const bool ownNetwork = !setting.silentResolverLog.empty() || setting.stationByName;
    if (!setting.mounts.empty() || ownNetwork) {
        if (!enterNamespaces(CLONE_NEWNS | (ownNetwork ? CLONE_NEWNET : 0))) {
            if (stationLink)
                notOffered(stationLink->Log, std::string("namespaces: ") + std::strerror(errno));
            std::_Exit(92);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            std::_Exit(92);
        for (const auto& [source, target] : setting.mounts)
            if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                std::_Exit(93);
        if (!setting.silentResolverLog.empty() && !startSilentResolver(setting.silentResolverLog))
            std::_Exit(95);
        if (setting.stationByName)
            startStationByName(*setting.stationByName, std::move(*stationLink));
    }
    if (!setting.locale.empty()) {
        setenv("LOCPATH", locales.c_str(), 1);
        setenv("LC_ALL", setting.locale.c_str(), 1);
    }
    // As Qt does in the program, before any fetch.
    const char* locale = std::setlocale(LC_ALL, "");
    if (!setting.locale.empty() && (!locale || locale != setting.locale))
        std::_Exit(94);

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
    if (recordFile < 0 || errorFile < 0 || refusalFile < 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK
        || !enterSandbox(fetchPorts(address, proxyVariables())).empty())
        std::_Exit(96);
    const auto keep = [](int file, const std::string& text) {
        if (write(file, text.data(), text.size()) != ssize_t(text.size()))
            std::_Exit(96);
    };

    std::cout << "Starting on GUI\n";
    const FetchResult result = fetchRecord(address);
    // Whether the sandbox refused a call, kept even where the fetch got past the refusal.
    keep(refusalFile, sandboxRefusal());
    if (entry == Entry::AsTheProgram) {
        if (!result.Error.empty())
            fatal(result.Error);
        keep(recordFile, describe(result.Value));
    } else {
        keep(recordFile, describe(result.Value));
        keep(errorFile, result.Error);
    }
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(0);
}

struct Outcome {
    int status = -1;
    std::string stdoutText, stderrText, recordText;
    std::string errorText;    // what fetchRecord handed back
    std::string refusalText;  // the call the sandbox refused, as the helper names it; empty: none
    double seconds = 0;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
{
    const auto cut = [](const std::string& text) { return text.size() > 2000 ? text.substr(0, 2000) + "..." : text; };
    return out << "\n  exit status " << outcome.status << " after " << outcome.seconds
               << " s\n  stdout: " << quoted(cut(outcome.stdoutText))
               << "\n  stderr: " << quoted(cut(outcome.stderrText))
               << (outcome.refusalText.empty() ? "" : "\n  " + outcome.refusalText);
}

struct KeepStatus {
    int* into;
    bool operator()(int waitStatus) const
    {
        *into = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
        return true;
    }
};

Environment testRoot()
{
    return {{"SSL_CERT_FILE", certificate("ca.pem")}};
}

// Fetches the address in a child with exactly setting.env for its client variables.
Outcome fetch(const std::string& address, const ChildSetting& setting, Entry entry = Entry::AsTheProgram)
{
    const ChildFiles files = childFiles();
    for (const auto* path :
         {&files.stdoutPath, &files.stderrPath, &files.recordPath, &files.errorPath, &files.refusalPath})
        fs::remove(*path);

    Outcome outcome;
    const auto started = Clock::now();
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
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const auto around = [at](const std::string& text) {
        const std::size_t from = at > 60 ? at - 60 : 0;
        return quoted(text.substr(from, 120));
    };
    return ::testing::AssertionFailure() << "records differ at byte " << at << " (lengths " << actual.size() << " and "
                                         << expected.size() << ")\n  got:      " << around(actual)
                                         << "\n  expected: " << around(expected);
}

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
    const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + message);
    EXPECT_TRUE(std::regex_match(last, shape)) << "last line of stderr: " << quoted(last) << "\n  wanted: " << message;
}

struct Expect {
    enum Kind { Decodes, NoResponse, Status, Unreadable, Undecodable } kind;
    Record record{};
    std::string message{};
};

Expect decodes(const Record& record)
{
    return {Expect::Decodes, record};
}
Expect statusError(const std::string& message)
{
    return {Expect::Status, {}, message};
}
const Expect noResponse{Expect::NoResponse};
const Expect unreadable{Expect::Unreadable};
// With the cause the fatal line must give.
Expect noResponseFrom(const std::string& cause)
{
    return {Expect::NoResponse, {}, cause};
}
Expect unreadableAs(const std::string& message)
{
    return {Expect::Unreadable, {}, message};
}
const Expect undecodable{Expect::Undecodable};

void expectOutcome(const Outcome& outcome, const Expect& expect, const std::string& address)
{
    switch (expect.kind) {
    case Expect::Decodes: return expectRecord(outcome, expect.record);
    case Expect::NoResponse:
        return expectFatal(outcome,
                           "Get \"" + literally(address)
                               + "\": " + (expect.message.empty() ? "\\S.*" : literally(expect.message)));
    case Expect::Status: return expectFatal(outcome, literally(expect.message));
    case Expect::Unreadable:
        return expectFatal(outcome,
                           R"((?!Get "|status code error|JSON decode error!))"
                               + (expect.message.empty() ? "\\S.*" : literally(expect.message)));
    case Expect::Undecodable: return expectFatal(outcome, R"(JSON decode error! \S.*)");
    }
}

// A hashed directory that holds the second root alone: unrelated to the station's chain.
std::string secondRootDirectory()
{
    return certificate("root2dir");
}

enum class Trust {
    TestRoot,
    TestRootDirectory,
    SecondRoot,
    Nothing,
    UnrelatedDirectory,         // SSL_CERT_DIR: the second root's directory
    UnrelatedThenTestRootDirs,  // SSL_CERT_DIR: both, as a list
    TestRootThenUnrelatedDirs,
    SecondRootFileTestRootDir,  // SSL_CERT_FILE and SSL_CERT_DIR at once
};

Environment trustEnv(Trust trust)
{
    const std::string testRootDirectory = certificate("cadir");
    switch (trust) {
    case Trust::TestRoot: return testRoot();
    case Trust::TestRootDirectory: return {{"SSL_CERT_DIR", testRootDirectory}};
    case Trust::SecondRoot: return {{"SSL_CERT_FILE", certificate("root2.pem")}};
    case Trust::Nothing: return {};
    case Trust::UnrelatedDirectory: return {{"SSL_CERT_DIR", secondRootDirectory()}};
    case Trust::UnrelatedThenTestRootDirs: return {{"SSL_CERT_DIR", secondRootDirectory() + ":" + testRootDirectory}};
    case Trust::TestRootThenUnrelatedDirs: return {{"SSL_CERT_DIR", testRootDirectory + ":" + secondRootDirectory()}};
    case Trust::SecondRootFileTestRootDir:
        return {{"SSL_CERT_FILE", certificate("root2.pem")}, {"SSL_CERT_DIR", testRootDirectory}};
    }
    return {};
}

struct Case {
    std::string name;
    Server server;
    std::string path;  // with withPorts' names for ports
    Expect expect;
    Trust trust = Trust::TestRoot;
    int withinSeconds = 0;          // when set, the fetch must have ended by then
    std::optional<int> requests{};  // how many requests the station must have seen
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.path;
}

// "{port}" stands for the port of the server given; "{station}", "{plain}", "{ipv6}" and
// "{other}" for those servers' ports, which starts them.
std::string withPorts(std::string text, Server server = Server::Station)
{
    const std::pair<std::string, Server> names[] = {{"{port}", server},
                                                    {"{station}", Server::Station},
                                                    {"{plain}", Server::Plain},
                                                    {"{ipv6}", Server::Ipv6},
                                                    {"{other}", Server::OtherPort}};
    for (const auto& [name, named] : names)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
            text.replace(at, name.size(), std::to_string(port(named)));
    return text;
}

class ReadApi : public ::testing::TestWithParam<Case> { };

TEST_P(ReadApi, Outcome)
{
    const Case& c = GetParam();
    const std::string address = origin(c.server) + withPorts(c.path);
    writeFile(stationLog(), "");

    Expect expect = c.expect;
    expect.message = withPorts(expect.message, c.server);

    const Outcome outcome = fetch(address, trustEnv(c.trust));
    expectOutcome(outcome, expect, address);
    if (c.requests) {
        const auto requests = splitLines(readFile(stationLog()));
        EXPECT_EQ(requests.size(), static_cast<std::size_t>(*c.requests)) << readFile(stationLog());
        for (const auto& request : requests)
            EXPECT_TRUE(request.starts_with("GET ")) << request;
    }
    if (c.withinSeconds > 0) {
        SKIP_UNLESS_TIMED_BOUNDS_OFFERED();
        EXPECT_LT(outcome.seconds, c.withinSeconds) << "the fetch must give up within its bounds";
    }
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

using enum Server;

Record withTitle(std::string title)
{
    Record record;
    record.Title = std::move(title);
    return record;
}

// station.py pads /size/N to exactly N bytes of {"title": "aaa..."}.
const std::string capTitle(cap - std::string(R"({"title": ""})").size(), 'a');

INSTANTIATE_TEST_SUITE_P(
    Answers, ReadApi,
    ::testing::Values(
        Case{"Http11", Station, "/ok", decodes(okRecord), Trust::TestRoot, 0, 1},
        Case{"StationPathServesAnswerFile", Station, "/api/now_playing", decodes(answerRecord)},
        Case{"Gzip", Station, "/gzip", decodes(okRecord)},
        Case{"InterimAnswersBeforeTheFinalOne", Station, "/interim", decodes(okRecord)},
        Case{"RelativeRedirect", Station, "/relative", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect301", Station, "/redirect/1?code=301", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect302", Station, "/redirect/1?code=302", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect303", Station, "/redirect/1?code=303", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect307", Station, "/redirect/1?code=307", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect308", Station, "/redirect/1?code=308", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"NineRedirectsTenRequests", Station, "/redirect/9", decodes(okRecord), Trust::TestRoot, 0, 10},
        // Elsewhere on the station's port: followed, as the fetch keeps to a port, not to a host.
        Case{"RedirectToPlainHttp", Station, "/goto?u=http://127.0.0.2:{plain}/ok", decodes(okRecord), Trust::TestRoot,
             0, 1},
        Case{"RedirectToAnotherHostOnThePort", Station, "/goto?u=https://[::1]:{ipv6}/ok", decodes(okRecord),
             Trust::TestRoot, 0, 1},
        Case{"NullBody", Station, "/null", decodes(Record{})},
        Case{"EmptyObject", Station, "/empty-object", decodes(Record{})},
        Case{"BodyOfExactlyTheCap", Station, "/size/" + std::to_string(cap), decodes(withTitle(capTitle))},
        Case{"Ipv6Loopback", Ipv6, "/ok", decodes(okRecord)},
        Case{"RootFromCertificateDirectory", Station, "/ok", decodes(okRecord), Trust::TestRootDirectory},
        Case{"ChainWithItsIntermediate", FullChain, "/ok", decodes(okRecord), Trust::SecondRoot},
        Case{"SlowButWithinTheBounds", Slow, "/ok", decodes(okRecord)},
        Case{"HeadArrivingSlowlyWithinItsBound", Station, "/slow-head", decodes(okRecord)},
        Case{"RepeatedContentLength", Station, "/lengths/right,right", decodes(okRecord)},
        Case{"ContentLengthListOfOneValue", Station, "/lengths/right+right", decodes(okRecord)},
        Case{"RootFromSecondDirectoryOfList", Station, "/ok", decodes(okRecord), Trust::UnrelatedThenTestRootDirs},
        Case{"RootFromFirstDirectoryOfList", Station, "/ok", decodes(okRecord), Trust::TestRootThenUnrelatedDirs},
        Case{"SecondRootFromDirectoryList", FullChain, "/ok", decodes(okRecord), Trust::TestRootThenUnrelatedDirs},
        Case{"RootFromDirectoryBesideNamedFile", Station, "/ok", decodes(okRecord), Trust::SecondRootFileTestRootDir},
        Case{"RootFromFileBesideNamedDirectory", FullChain, "/ok", decodes(okRecord),
             Trust::SecondRootFileTestRootDir}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    NoResponse, ReadApi,
    ::testing::Values(
        Case{"SelfSigned", SelfSigned, "/ok", noResponse},
        Case{"TestRootNotTrustedUnlessNamed", Station, "/ok", noResponse, Trust::Nothing},
        Case{"WrongHostName", WrongName, "/ok",
             noResponseFrom("SSL: no alternative certificate subject name matches target host name '127.0.0.1'")},
        Case{"Expired", Expired, "/ok", noResponse},
        Case{"MissingIntermediate", LeafOnly, "/ok", noResponse, Trust::SecondRoot},
        Case{"TenthRequestRedirectedAgain", Station, "/redirect/10", noResponse, Trust::TestRoot, 0, 10},
        Case{"RedirectToFtp", Station, "/redirect-ftp", noResponseFrom("unsupported protocol scheme \"ftp\""),
             Trust::TestRoot, 0, 1},
        Case{"RedirectToAnotherPort", Station, "/goto?u=https://127.0.0.1:{other}/ok",
             noResponseFrom("redirect to port {other} refused: the fetch keeps to port {port}"), Trust::TestRoot, 0, 1},
        Case{"RedirectToFile", Station, "/redirect-file", noResponseFrom("unsupported protocol scheme \"file\""),
             Trust::TestRoot, 0, 1},
        Case{"ConnectionRefused", Closed, "/ok",
             noResponseFrom("Failed to connect to 127.0.0.1 port {port}: Connection refused")},
        Case{"NeverAnswers", Station, "/hang", noResponseFrom("transfer stalled: under 15 bytes in 15 seconds"),
             Trust::TestRoot, 36},
        Case{"TlsHandshakeStalls", TlsStall, "/ok", noResponseFrom("TLS handshake timeout"), Trust::TestRoot, 14},
        Case{"ConnectNeverCompletes", ConnectStall, "/ok", noResponseFrom("connection timed out after 30 seconds"),
             Trust::TestRoot, 34},
        Case{"HeadersForever", Station, "/headers-forever", noResponseFrom("timeout awaiting response headers"),
             Trust::TestRoot, 36},
        Case{"Http2StreamReset", Nginx, "/reset", noResponse},
        Case{"OnlyAnUnrelatedDirectory", Station, "/ok", noResponse, Trust::UnrelatedDirectory},
        Case{"HeaderLineTooLong", Station, "/long-header/200000", noResponseFrom("response head too large")},
        // Five redirects of 25 s each: every request keeps its own bounds.
        Case{"ChainOutlastingTheWholeFetch", Station, "/slow-redirect/5",
             noResponseFrom("fetch took longer than 120 seconds, redirects included"), Trust::TestRoot, 123}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    StatusError, ReadApi,
    ::testing::Values(
        Case{"Created201", Station, "/status/201", statusError("status code error: 201 201 Created")},
        Case{"NoContent204", Station, "/status/204", statusError("status code error: 204 204 No Content")},
        Case{"MovedWithoutLocation301", Station, "/status/301",
             statusError("status code error: 301 301 Moved Permanently"), Trust::TestRoot, 0, 1},
        Case{"NotFoundWithValidRecord404", Station, "/status/404", statusError("status code error: 404 404 Not Found")},
        Case{"Unavailable503", Station, "/status/503", statusError("status code error: 503 503 Service Unavailable")},
        Case{"ReasonPhraseAsSent", Station, "/reason",
             statusError("status code error: 503 503 Down For Maintenance, back at 9")},
        Case{"CheckedBeforeTheBody", Station, "/status-then-hang",
             statusError("status code error: 503 503 Service Unavailable"), Trust::TestRoot, 10},
        Case{"ReasonPhraseBeyondAscii", Station, "/reason-not-ascii",
             statusError("status code error: 503 503 Down ??2J for m??nage")},
        Case{"Http2NotFound", Nginx, "/status/404", statusError("status code error: 404 404 Not Found")},
        Case{"Http2StandardPhrase", Nginx, "/status/503",
             statusError("status code error: 503 503 Service Unavailable")}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Unreadable, ReadApi,
    ::testing::Values(Case{"Truncated", Station, "/truncated",
                           unreadableAs("transfer closed with 1000 bytes remaining to read")},
                      Case{"ConnectionReset", Station, "/reset", unreadable},
                      Case{"DripBelowOneBytePerSecond", Station, "/drip", unreadable, Trust::TestRoot, 22},
                      Case{"BodyNeverEnds", Station, "/trickle", unreadable, Trust::TestRoot, 68},
                      Case{"OverTheCap", Station, "/big", unreadable},
                      Case{"OneByteOverTheCap", Station, "/size/" + std::to_string(cap + 1), unreadable},
                      Case{"EndlessChunks", Station, "/chunked-endless", unreadable},
                      Case{"GzipBomb", Station, "/bomb", unreadable},
                      Case{"HugeContentLength", Station, "/huge-length", unreadable},
                      Case{"BadGzip", Station, "/badgzip", unreadable},
                      Case{"ConflictingContentLengths", Station, "/lengths/short,right",
                           unreadableAs("conflicting Content-Length values in the response")},
                      Case{"ConflictingContentLengthList", Station, "/lengths/right+short",
                           unreadableAs("conflicting Content-Length values in the response")},
                      Case{"DataAfterTheGzipStream", Station, "/gzip-then-more",
                           unreadableAs("data after the end of the compressed body")}),
    caseName);

INSTANTIATE_TEST_SUITE_P(Undecodable, ReadApi,
                         ::testing::Values(Case{"NumericYear", Station, "/numeric-year", undecodable},
                                           Case{"EmptyBody", Station, "/empty-body", undecodable},
                                           Case{"NotJson", Station, "/not-json", undecodable},
                                           Case{"TextAfterTheValue", Station, "/trailing", undecodable}),
                         caseName);

// Qt sets the locale from the environment before the fetch; header names still compare as ASCII.
TEST(ReadApiLocale, ShoutedRedirectFollowedUnderTurkishLocale)
{
    writeFile(stationLog(), "");
    expectRecord(fetch(origin(Station) + "/shouted-redirect", ChildSetting{testRoot(), "tr_TR.UTF-8"}), okRecord);
    EXPECT_EQ(splitLines(readFile(stationLog())).size(), 2u) << readFile(stationLog());
}

// The resolver's own patience, 20 s for the first try and 40 s for the second, outlasts the
// connect bound: the fetch must end at that bound all the same, not when the lookup gives up.
TEST(ReadApiResolver, LookupThatNeverEndsStopsAtTheConnectBound)
{
    const std::string resolvConf = scratch() + "/resolv.conf";
    const std::string hosts = scratch() + "/hosts";
    const std::string resolverLog = scratch() + "/resolver.log";
    writeFile(resolvConf, "nameserver 127.0.0.1\noptions timeout:20 attempts:2\n");
    writeFile(hosts, "127.0.0.1 localhost\n");
    writeFile(resolverLog, "");

    const Outcome outcome =
        fetch(stationAddress,
              ChildSetting{testRoot(), {}, {{resolvConf, "/etc/resolv.conf"}, {hosts, "/etc/hosts"}}, resolverLog});
    expectOutcome(outcome, noResponseFrom("connection timed out after 30 seconds"), stationAddress);
    EXPECT_GT(outcome.seconds, 29.5) << outcome;
    EXPECT_NE(readFile(resolverLog), "") << "the name server was never asked";
    SKIP_UNLESS_TIMED_BOUNDS_OFFERED();
    EXPECT_LT(outcome.seconds, 32.5) << "the bound is 30 s" << outcome;
}

// A desktop without a proxy: the station's own name looked up in DNS, then TCP to port 443 and
// TLS, all of it inside the sandbox. With both of its addresses answered, glibc sorts them
// (netlink, and a UDP connect to each for its source) and libcurl may try both.
TEST(ReadApiResolver, StationFoundByNameWithoutAProxy)
{
    struct Setting {
        const char* name;
        bool answersA, answersAaaa;
        std::vector<std::string> reachable;  // where the fetch may have been relayed from
    };
    const Setting settings[] = {
        {"A and AAAA answered", true, true, {"127.0.0.1", "::1"}},
        {"only A answered, AAAA empty", true, false, {"127.0.0.1"}},
        {"only AAAA answered, A empty", false, true, {"::1"}},
    };
    const std::string resolvConf = scratch() + "/desktop-resolv.conf";
    const std::string hosts = scratch() + "/desktop-hosts";
    const std::string log = scratch() + "/station-by-name.log";
    writeFile(resolvConf, "nameserver 127.0.0.1\n");
    writeFile(hosts, "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
    const std::vector<BindMount> mounts{{resolvConf, "/etc/resolv.conf"}, {hosts, "/etc/hosts"}};

    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        writeFile(log, "");
        const Outcome outcome = fetch(
            stationAddress,
            ChildSetting{
                testRoot(), {}, mounts, {}, StationByName{port(Station), setting.answersA, setting.answersAaaa, log}});
        if (outcome.status == 98)
            GTEST_SKIP() << readFile(log);
        expectRecord(outcome, answerRecord);
        EXPECT_EQ(outcome.refusalText, "") << "the sandbox refused a call of this path";

        std::set<std::string> asked, relayed;
        for (const std::string& line : splitLines(readFile(log))) {
            if (line.starts_with("asked "))
                asked.insert(line.substr(6));
            else if (line.starts_with("relayed from "))
                relayed.insert(line.substr(13));
            else
                ADD_FAILURE() << "the name server or the relay noted: " << line;
        }
        EXPECT_EQ(asked, (std::set<std::string>{"A api.radioparadise.com", "AAAA api.radioparadise.com"}))
            << readFile(log);
        EXPECT_FALSE(relayed.empty()) << readFile(log);
        for (const std::string& from : relayed)
            EXPECT_NE(std::ranges::find(setting.reachable, from), setting.reachable.end())
                << "relayed from " << from << ", which was not answered";
    }
}

// With SSL_CERT_DIR unset the system's directory is read, a named SSL_CERT_FILE or not. The test
// root stands in for the system's roots, in a mount namespace of the child's own.
TEST(ReadApiTrust, SystemDirectoryReadUnlessADirectoryIsNamed)
{
    const std::vector<BindMount> systemRoots{{certificate("cadir"), "/etc/ssl/certs"}};
    const std::string address = origin(Station) + "/ok";
    struct Setting {
        const char* name;
        Environment env;
        Expect expect;
    };
    const Setting settings[] = {
        {"nothing named", {}, decodes(okRecord)},
        {"a file named", {{"SSL_CERT_FILE", certificate("root2.pem")}}, decodes(okRecord)},
        {"an unrelated directory named", {{"SSL_CERT_DIR", secondRootDirectory()}}, noResponse},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        expectOutcome(fetch(address, ChildSetting{setting.env, {}, systemRoots}), setting.expect, address);
    }
}

// With nothing named, the system's roots are where the OpenSSL in use keeps them: a hashed
// directory (Debian), a bundle beside a directory without hashes (Fedora), or both. Stand-ins
// for them, holding the test root, are mounted at OpenSSL's default paths in the child.
TEST(ReadApiTrust, SystemRootsWhereOpenSslKeepsThem)
{
    const fs::path defaultDirectory = fs::weakly_canonical(X509_get_default_cert_dir());
    const fs::path defaultFile = fs::weakly_canonical(X509_get_default_cert_file());
    const bool fileInDirectory = defaultFile.parent_path() == defaultDirectory;
    if (!fileInDirectory && !fs::exists(defaultFile))
        GTEST_SKIP() << "no " << defaultFile << " to mount a stand-in bundle on";

    struct Layout {
        const char* name;
        bool hashedDirectory, bundle;
    };
    const Layout layouts[] = {
        {"hashed directory alone", true, false},
        {"bundle beside a directory without hashes", false, true},
        {"both", true, true},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const fs::path directory = fs::path(scratch()) / "system-roots" / layout.name;
        fs::remove_all(directory);
        fs::create_directories(directory);
        if (layout.hashedDirectory)
            fs::copy(certificate("cadir"), directory, fs::copy_options::copy_symlinks | fs::copy_options::recursive);
        else
            writeFile(directory / "README", "no hashes here\n");
        std::vector<BindMount> mounts{{directory.string(), defaultDirectory.string()}};
        // The bundle at the default file; where there is none, that file holds an unrelated root.
        const std::string bundle = certificate(layout.bundle ? "ca.pem" : "root2.pem");
        if (fileInDirectory && layout.bundle)
            fs::copy_file(bundle, directory / defaultFile.filename());
        else if (!fileInDirectory)
            mounts.push_back({bundle, defaultFile.string()});

        for (const Server server : {Server::Station, Server::SelfSigned}) {
            const std::string address = origin(server) + "/ok";
            SCOPED_TRACE(address);
            expectOutcome(fetch(address, ChildSetting{{}, {}, mounts}),
                          server == Server::Station ? decodes(okRecord) : noResponse, address);
        }
    }
}

// The program names itself in every request, redirected or through a proxy; otherwise the
// request is libcurl's standard one.
std::vector<std::vector<std::string>> loggedHeads(const std::string& log)
{
    std::vector<std::vector<std::string>> heads(1);
    for (const std::string& line : splitLines(readFile(log))) {
        if (line.empty())
            heads.emplace_back();
        else
            heads.back().push_back(line);
    }
    heads.pop_back();
    return heads;
}

std::vector<std::string> headerNames(const std::vector<std::string>& head)
{
    std::vector<std::string> names;
    for (std::size_t i = 1; i < head.size(); ++i)
        names.push_back(head[i].substr(0, head[i].find(':')));
    return names;
}

TEST(ReadApiRequest, EveryRequestOfARedirectChainNamesTheProgram)
{
    writeFile(stationHeads(), "");
    expectRecord(fetch(origin(Station) + "/redirect/2", testRoot()), okRecord);

    const auto heads = loggedHeads(stationHeads());
    ASSERT_EQ(heads.size(), 3u) << readFile(stationHeads());
    for (const auto& head : heads) {
        EXPECT_EQ(headerNames(head), (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding"}))
            << readFile(stationHeads());
        EXPECT_EQ(head.at(2), "User-Agent: rp-nowplaying/" + version);
    }
}

// fetchRecord hands back what the fatal line would say, and the process goes on.
TEST(FetchRecord, HandsBackTheRecordOrTheMessage)
{
    struct Case {
        std::string address;
        Record value;
        std::string error;  // a regular expression
    };
    const std::string closed = "https://127.0.0.1:" + std::to_string(port(Closed)) + "/ok";
    const Case cases[] = {
        {origin(Station) + "/ok", okRecord, ""},
        {origin(Station) + "/status/503", {}, "status code error: 503 503 Service Unavailable"},
        {origin(Station) + "/status-then-hang", {}, "status code error: 503 503 Service Unavailable"},
        {origin(Station) + "/truncated", {}, R"((?!Get "|status code error|JSON decode error!)\S.*)"},
        {origin(Station) + "/not-json", {}, "JSON decode error! \\S.*"},
        {closed, {}, "Get \"" + literally(closed) + "\": \\S.*"},
    };
    // Not ASSERT: the death-test child runs this loop again, and must reach its own fetch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const Outcome outcome = fetch(c.address, ChildSetting{testRoot()}, Entry::FetchRecord);
        EXPECT_EQ(outcome.status, 0) << outcome;
        EXPECT_EQ(outcome.stdoutText, "Starting on GUI\n") << outcome;
        EXPECT_EQ(outcome.stderrText, "") << outcome;
        EXPECT_TRUE(sameText(outcome.recordText, describe(c.value)));
        EXPECT_TRUE(std::regex_match(outcome.errorText, std::regex(c.error)))
            << "error: " << quoted(outcome.errorText) << "\n  wanted: " << c.error;
    }
}

TEST(ReadApiHttp2, OfferedInTheHandshakeAndUsed)
{
    const std::string address = origin(Nginx) + "/api/now_playing";
    const std::string accessLog = nginxDirectory() + "/access.log";
    writeFile(accessLog, "");

    expectRecord(fetch(address, testRoot()), answerRecord);

    // nginx writes its line once the answer is out, which may be just after the client has it.
    std::string logged;
    for (const auto deadline = Clock::now() + 5s; logged.empty() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        logged = readFile(accessLog);
    }
    EXPECT_EQ(logged, "HTTP/2.0 200 /api/now_playing gzip\n");
}

struct ProxyCase {
    std::string name;
    Environment env;      // the value "{proxy}" is the CONNECT proxy, "{closed}" a port where nothing listens
    bool builtInAddress;  // the station's own address, which only the proxy's route can reach
    bool proxied;         // whether the proxy must have carried the request
};

void PrintTo(const ProxyCase& c, std::ostream* out)
{
    for (const auto& [name, value] : c.env)
        *out << name << "=" << value << " ";
    *out << (c.builtInAddress ? "to the built-in address" : "to loopback");
}

Environment withProxies(const Environment& env)
{
    Environment filled = testRoot();
    for (auto [name, value] : env) {
        if (value == "{proxy}")
            value = "http://127.0.0.1:" + std::to_string(proxyPort());
        else if (value == "{closed}")
            value = "http://127.0.0.1:" + std::to_string(port(Closed));
        filled.emplace_back(name, value);
    }
    return filled;
}

class ReadApiProxy : public ::testing::TestWithParam<ProxyCase> { };

TEST_P(ReadApiProxy, Route)
{
    const ProxyCase& c = GetParam();
    const std::string station = "127.0.0.1:" + std::to_string(port(Station));
    const std::string address = c.builtInAddress ? std::string(stationAddress) : "https://" + station + "/ok";
    const Environment env = withProxies(c.env);
    writeFile(proxyLog(), "");

    expectRecord(fetch(address, env), c.builtInAddress ? answerRecord : okRecord);
    const std::string target = c.builtInAddress ? "api.radioparadise.com:443" : station;
    EXPECT_EQ(readFile(proxyLog()), c.proxied ? "CONNECT " + target + " HTTP/1.1\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ReadApiProxy,
    ::testing::Values(
        ProxyCase{"HttpsProxy", {{"HTTPS_PROXY", "{proxy}"}}, true, true},
        ProxyCase{"LowerCaseHttpsProxy", {{"https_proxy", "{proxy}"}}, true, true},
        ProxyCase{"UpperCaseWins", {{"HTTPS_PROXY", "{proxy}"}, {"https_proxy", "{closed}"}}, true, true},
        ProxyCase{"LoopbackAddressProxiedToo", {{"HTTPS_PROXY", "{proxy}"}}, false, true},
        ProxyCase{"NoProxy", {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, false, false},
        ProxyCase{"LowerCaseNoProxy", {{"HTTPS_PROXY", "{proxy}"}, {"no_proxy", "127.0.0.1"}}, false, false},
        ProxyCase{"UpperCaseNoProxyWins",
                  {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "elsewhere.example"}, {"no_proxy", "127.0.0.1"}},
                  false,
                  true},
        ProxyCase{"AllProxyIgnored", {{"ALL_PROXY", "{proxy}"}, {"all_proxy", "{proxy}"}}, false, false},
        ProxyCase{"HttpProxyIgnored", {{"HTTP_PROXY", "{proxy}"}, {"http_proxy", "{proxy}"}}, false, false}),
    [](const auto& info) { return info.param.name; });

// A proxy of its own that holds each CONNECT for that many seconds before it answers.
int delayingProxyPort(int seconds)
{
    const std::string name = "proxy-delay-" + std::to_string(seconds);
    return sharedPort(name, [&] {
        const std::string dir = serverDirectory(name).string();
        const std::string route = "api.radioparadise.com:443=127.0.0.1:" + std::to_string(port(Server::Station));
        BackgroundProcess proxy =
            startProcess({.argv = {python, fixtures + "/connect_proxy.py", "--route", route, "--connect-delay",
                                   std::to_string(seconds), "--log", dir + "/proxy-requests.log"},
                          .stderrPath = dir + "/proxy.err"});
        const auto port = readReadyPort(proxy, 30s);
        if (!port)
            throw std::runtime_error("the delaying proxy did not start: " + readFile(dir + "/proxy.err"));
        owned().servers.emplace(name, std::move(proxy));
        return *port;
    });
}

// The tunnel is part of the connection, with its 30 s; the TLS handshake's 10 s start once
// the proxy has answered.
struct TunnelCase {
    std::string name;
    int tunnelSeconds;  // how long the proxy holds the CONNECT
    Server server;      // Station: the station's own address, routed by the proxy
    Expect expect;      // "{proxy}" in its message stands for the proxy's host and port
    double atLeast, within;
};

void PrintTo(const TunnelCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReadApiTunnel : public ::testing::TestWithParam<TunnelCase> { };

TEST_P(ReadApiTunnel, Bounds)
{
    const TunnelCase& c = GetParam();
    const int proxy = delayingProxyPort(c.tunnelSeconds);
    const std::string address = c.server == Server::Station ? std::string(stationAddress) : origin(c.server) + "/ok";
    Expect expect = c.expect;
    if (const auto at = expect.message.find("{proxy}"); at != std::string::npos)
        expect.message.replace(at, 7, "127.0.0.1:" + std::to_string(proxy));

    const Outcome outcome =
        fetch(address, Environment{testRoot().front(), {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy)}});
    expectOutcome(outcome, expect, address);
    EXPECT_GT(outcome.seconds, c.atLeast) << outcome;
    SKIP_UNLESS_TIMED_BOUNDS_OFFERED();
    EXPECT_LT(outcome.seconds, c.within) << outcome;
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, ReadApiTunnel,
    ::testing::Values(TunnelCase{"SlowerThanTheTlsBound", 12, Server::Station, decodes(answerRecord), 11.5, 16},
                      TunnelCase{"NeverOpens", 100, Server::Station,
                                 noResponseFrom("proxy {proxy} opened no tunnel within 30 seconds"), 29.5, 33},
                      TunnelCase{"TlsBoundStartsWithTheTunnel", 8, Server::TlsStall,
                                 noResponseFrom("TLS handshake timeout"), 17.5, 21}),
    [](const auto& info) { return info.param.name; });

TEST(ReadApiProxyFailure, ProxyThatRefusesIsNoResponse)
{
    const std::string address = origin(Station) + "/ok";
    const std::string proxy = "127.0.0.1 port " + std::to_string(port(Closed));
    expectOutcome(fetch(address, withProxies({{"HTTPS_PROXY", "{closed}"}})),
                  noResponseFrom("Failed to connect to " + proxy + ": Connection refused"), address);
}

// Schemes compare without regard to case: an address written HTTPS goes through the proxy too.
TEST(ReadApiProxyScheme, SchemeInCapitalsProxiedToo)
{
    const std::string station = "127.0.0.1:" + std::to_string(port(Station));
    writeFile(proxyLog(), "");
    expectRecord(fetch("HTTPS://" + station + "/ok", withProxies({{"HTTPS_PROXY", "{proxy}"}})), okRecord);
    EXPECT_EQ(readFile(proxyLog()), "CONNECT " + station + " HTTP/1.1\n");
}

// Through the proxy a redirect keeps to the address's port as the tunnel's target, and stays
// in the proxy: the sandbox lets the fetch connect to the proxy's port alone.
TEST(ReadApiProxyRedirect, KeepsToThePortAndTheProxy)
{
    struct Setting {
        const char* name;
        std::string to;  // where the Station redirects, with withPorts' names
        Expect expect;
        std::vector<std::string> tunnels;  // the targets the proxy is asked for
    };
    const Setting settings[] = {
        {"elsewhere on the port",
         "https://[::1]:{ipv6}/ok",
         decodes(okRecord),
         {"127.0.0.1:{station}", "[::1]:{ipv6}"}},
        {"another port",
         "https://127.0.0.1:{other}/ok",
         noResponseFrom("redirect to port {other} refused: the fetch keeps to port {station}"),
         {"127.0.0.1:{station}"}},
        {"plain HTTP, which goes direct",
         "http://127.0.0.2:{plain}/ok",
         noResponseFrom("redirect to plain HTTP refused: it would not go through the proxy"),
         {"127.0.0.1:{station}"}},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const std::string address = origin(Station) + "/goto?u=" + withPorts(setting.to);
        Expect expect = setting.expect;
        expect.message = withPorts(expect.message);
        std::string tunnels;
        for (const std::string& target : setting.tunnels)
            tunnels += "CONNECT " + withPorts(target) + " HTTP/1.1\n";
        writeFile(proxyLog(), "");

        expectOutcome(fetch(address, withProxies({{"HTTPS_PROXY", "{proxy}"}})), expect, address);
        EXPECT_EQ(readFile(proxyLog()), tunnels);
    }
}

TEST(ReadApiRequest, ProxyTunnelRequestNamesTheProgram)
{
    writeFile(stationHeads(), "");
    writeFile(proxyHeads(), "");
    expectRecord(fetch(stationAddress, withProxies({{"HTTPS_PROXY", "{proxy}"}})), answerRecord);

    for (const std::string& log : {proxyHeads(), stationHeads()}) {
        const auto heads = loggedHeads(log);
        ASSERT_EQ(heads.size(), 1u) << readFile(log);
        EXPECT_EQ(std::ranges::count(heads.front(), "User-Agent: rp-nowplaying/" + version), 1) << readFile(log);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::AddGlobalTestEnvironment(new FetchEnvironment);
    return RUN_ALL_TESTS();
}
