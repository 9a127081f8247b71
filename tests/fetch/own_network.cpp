// SPDX-License-Identifier: MIT
#include "tests/fetch/own_network.h"

#include "tests/support/files.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace {

// A network of a child's own starts with loopback down.
bool bringLoopbackUp()
{
    // Any IPv4 socket will do for reading and setting interface flags; no traffic goes over this
    // one.
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0)
        return false;
    // SIOCSIFFLAGS replaces the whole set of flags, so IFF_UP is added to those just read.
    loopback.ifr_flags |= IFF_UP;
    if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0)
        return false;
    close(control);
    return true;
}

const std::string stationName = "api.radioparadise.com";
constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAaaa = 28;

// The caller makes sure that at + 1 is inside the message. Without the unsigned casts a byte from
// 0x80 up could turn negative: 0x00 0x80 would give 0xff80 instead of 128.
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
    // The size check comes first because the other two read inside the 12-byte header: the top bit
    // of byte 2 marks a reply, and bytes 4 and 5 count the questions.
    if (query.size() < 12 || (query[2] & 0x80) != 0 || bigEndian16(query, 4) != 1)
        return std::nullopt;
    Question question;
    std::size_t at = 12;
    for (;;) {
        if (at >= query.size())
            return std::nullopt;
        // The name is a run of labels, each led by its length, ended by a zero length. The
        // station's name is 3 "api", 13 "radioparadise", 3 "com", 0: 23 bytes from offset 12, so
        // at stops at 35 and End becomes 39.
        const std::size_t length = static_cast<unsigned char>(query[at++]);
        if (length == 0)
            break;
        // A length above 63 has one of the top two bits set, as a compression pointer does, and is
        // refused, so at only moves forward. A label that ends exactly with the message passes
        // here and fails at the top of the next round.
        if (length > 63 || at + length > query.size())
            return std::nullopt;
        if (!question.Name.empty())
            question.Name += '.';
        question.Name.append(query.substr(at, length));
        at += length;
    }
    // Type and class take two bytes each; the class is stepped over unread.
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
    // Whatever followed the question, such as an EDNS record, is cut off, which is why the counts
    // at 8 and 10 are zeroed below. The question count at 4 is already 1, as readQuestion
    // requires.
    std::string reply(query.substr(0, question.End));
    const bool station = strcasecmp(question.Name.c_str(), stationName.c_str()) == 0;
    // 0x79 keeps the four opcode bits and RD and clears AA and TC: a query's 0x01 becomes 0x81.
    reply[2] = char(0x80 | (query[2] & 0x79));
    // The low four bits are the result code, 3 for NXDOMAIN. A type the station does not answer
    // still gets 0 with no record, which tells the asker that the name exists.
    reply[3] = char(station ? 0x80 : 0x83);
    std::string address;
    // The length is given because a plain C string would end at the first zero byte. An address
    // left empty means no record.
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
        // The time to live is four bytes from offset 6; its upper half stays zero from the fill.
        putBigEndian16(record, 8, 60);
        putBigEndian16(record, 10, std::uint16_t(address.size()));
        reply += record + address;
    }
    return reply;
}

bool note(const Descriptor& log, const std::string& line)
{
    const std::string text = line + "\n";
    return write(log.fd, text.data(), text.size()) == ssize_t(text.size());
}

// A socket that cannot be set up ends the process with 97, so callers need no check of their own.
// IPV6_V6ONLY has to be set before the bind.
Descriptor boundSocket(int type, const sockaddr* address, socklen_t size)
{
    Descriptor bound(socket(address->sa_family, type | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (bound.fd < 0
        || (address->sa_family == AF_INET6 && setsockopt(bound.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        || bind(bound.fd, address, size) != 0 || (type == SOCK_STREAM && listen(bound.fd, 4) != 0))
        std::_Exit(97);
    return bound;
}

// One connection of the fetch's, taken on a listener, and one of the sockets to the station.
struct Relay {
    // Each flag is cleared once nothing more is to be read from that side; the relay is dropped
    // when both are.
    Descriptor Inner, Outer;
    bool InnerReading = true, OuterReading = true;
};

// Passes on what one side sent; at its end, or when the other cannot take it, the other side's
// sending ends too.
void pass(const Descriptor& from, const Descriptor& to, bool& reading)
{
    char buffer[16384];
    const ssize_t count = recv(from.fd, buffer, sizeof buffer, 0);
    for (ssize_t sent = 0; count > 0;) {
        // A send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error here instead of a SIGPIPE that would end the server.
        const ssize_t now = send(to.fd, buffer + sent, std::size_t(count - sent), MSG_NOSIGNAL);
        if (now <= 0)
            break;
        sent += now;
        if (sent == count)
            return;
    }
    // Only one direction ends, so a side that has finished sending can still receive the rest of
    // the answer.
    shutdown(to.fd, SHUT_WR);
    reading = false;
}

bool answerQuery(const Descriptor& nameServer, const StationByName& setting, const Descriptor& log)
{
    char query[512];
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    const ssize_t count =
        recvfrom(nameServer.fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (count < 0)
        return false;
    const std::string_view message(query, std::size_t(count));
    const auto question = readQuestion(message);
    // An unreadable query gets no reply but is not a failure, as long as it could be noted.
    if (!question)
        return note(log, "unreadable query");
    const std::string reply = replyTo(message, *question, setting);
    // Noted before it is answered, so the line is in the log by the time the asker has its reply.
    return note(log, "asked " + typeName(question->Type) + " " + question->Name)
        && sendto(nameServer.fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromSize)
        == ssize_t(reply.size());
}

}  // namespace

bool enterNamespaces(int flags)
{
    // Read before unshare: in a new user namespace without mappings both calls would return the
    // overflow id.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0)
        return unshare(flags) == 0;
    // Without root, a user namespace made in the same call gives the rights to create the others.
    // The kernel refuses this to a process with more than one thread.
    if (unshare(flags | CLONE_NEWUSER) != 0)
        return false;
    try {
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
        // Each map covers one id, kept as it was: uid 1000 writes "1000 1000 1".
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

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
    // The fetch's sandbox comes to the thread too, and a thread that glibc is still starting,
    // every signal blocked, would be killed by its trap: the fetch waits until it has started.
    std::promise<void> started;
    std::future<void> running = started.get_future();
    std::thread([server, logFile, &started] {
        started.set_value();
        char query[512];
        // Only the first query is noted; later ones are read and dropped. A failed write ends the
        // whole process, not just the thread.
        if (recv(server, query, sizeof query, 0) > 0 && write(logFile, "asked\n", 6) != 6)
            std::_Exit(95);
        for (;;)
            recv(server, query, sizeof query, 0);
    }).detach();
    return running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// To be called before the process enters its own network: a socket stays in the network it was
// created in, so these connections still reach the station's port from there.
StationLink linkToStation(const StationByName& setting)
{
    StationLink link{Descriptor(open(setting.Log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)), {}};
    sockaddr_in station{};
    station.sin_family = AF_INET;
    station.sin_port = htons(std::uint16_t(setting.StationPort));
    station.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int count = 0; count < 2; ++count) {
        Descriptor socketToStation(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (socketToStation.fd < 0
            || connect(socketToStation.fd, reinterpret_cast<const sockaddr*>(&station), sizeof station) != 0)
            std::_Exit(97);
        link.ToStation.push_back(std::move(socketToStation));
    }
    if (link.Log.fd < 0)
        std::_Exit(97);
    return link;
}

// 98 keeps a missing feature apart from the 97 of a failed setup.
[[noreturn]] void notOffered(const Descriptor& log, const std::string& what)
{
    note(log, "not offered here: " + what);
    std::_Exit(98);
}

// Returns only in the forked child, which goes on as the fetch. The parent stays here as name
// server and relay, then exits with the fetch's status.
void startStationByName(const StationByName& setting, StationLink link)
{
    if (!bringLoopbackUp())
        std::_Exit(97);
    const Descriptor probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.fd < 0 || readFile("/proc/sys/net/ipv6/conf/lo/disable_ipv6") != "0\n")
        notOffered(link.Log, "no IPv6 on loopback");

    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ipv4.sin_port = htons(53);
    // All sockets are bound before the fork, so the fetch's first query or connection waits in the
    // kernel even if the server is not polling yet.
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
    // With a writing end still open in this process, poll would never report the fetch's end.
    close(fetchRunning[1]);
    const Descriptor fetchEnded(fetchRunning[0]);

    bool broken = false;
    std::vector<Relay> relays;
    std::size_t unusedToStation = 0;
    for (;;) {
        // Rebuilt every round in a fixed order: pipe, name server, two listeners, then two entries
        // per relay, so relay 1 has entries 6 and 7.
        std::vector<pollfd> watched{{fetchEnded.fd, POLLIN, 0},
                                    {nameServer.fd, POLLIN, 0},
                                    {listeners[0].first.fd, POLLIN, 0},
                                    {listeners[1].first.fd, POLLIN, 0}};
        for (const Relay& relay : relays) {
            // poll skips a negative descriptor and leaves its revents zero, so a finished side
            // keeps its place and the numbering holds.
            watched.push_back({relay.InnerReading ? relay.Inner.fd : -1, POLLIN, 0});
            watched.push_back({relay.OuterReading ? relay.Outer.fd : -1, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            broken = true;
            break;
        }
        // Nothing is ever written to the pipe, so any event on it means that the writing end is
        // closed.
        if (watched[0].revents != 0)
            break;
        // A failure here or at a listener is only remembered: the fetch runs to its end, and then
        // 97 replaces its status.
        if (watched[1].revents != 0 && !answerQuery(nameServer, setting, link.Log))
            broken = true;
        for (std::size_t at = 0; at < relays.size(); ++at) {
            Relay& relay = relays[at];
            if (watched[4 + 2 * at].revents != 0)
                pass(relay.Inner, relay.Outer, relay.InnerReading);
            if (watched[5 + 2 * at].revents != 0)
                pass(relay.Outer, relay.Inner, relay.OuterReading);
        }
        // Erasing shifts the relays against their entries in watched, so it waits until all have
        // been served. New relays join after that, as they have no entries yet.
        std::erase_if(relays, [](const Relay& relay) { return !relay.InnerReading && !relay.OuterReading; });
        for (std::size_t at = 0; at < 2; ++at) {
            if (watched[2 + at].revents == 0)
                continue;
            Descriptor accepted(accept4(listeners[at].first.fd, nullptr, nullptr, SOCK_CLOEXEC));
            // A socket to the station serves one connection and is not reused, so a third
            // connection counts as broken.
            if (accepted.fd < 0 || unusedToStation == link.ToStation.size()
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
    // Follows the shell's convention: an exit with 3 gives 3, a death by signal 9 gives 137.
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
