// SPDX-License-Identifier: MIT
// In the helper: the fetch's names looked up in its one thread, with a timer for a bound.

#include "name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// The words the timer writes, made before it is armed: its handler only writes and exits.
int overrunDescriptor = -1;
std::string overrunWords;

// Runs as the SIGALRM handler, possibly in the middle of a malloc inside getaddrinfo, so it calls
// only write and _exit, which are async-signal-safe. Allocating or taking a lock here could hang
// the process the timer is meant to end.
void onOverrun(int)
{
    // With a negative descriptor or no words the loop is skipped and the process just exits.
    for (std::size_t written = 0; overrunDescriptor >= 0 && written < overrunWords.size();) {
        const ssize_t count = write(overrunDescriptor, overrunWords.data() + written, overrunWords.size() - written);
        if (count < 0 && errno != EINTR)
            break;
        // A write cut short moves on by what it wrote. An interrupted one returns -1, which must
        // count as 0: cast to size_t it would wrap.
        written += count > 0 ? std::size_t(count) : 0;
    }
    _exit(1);
}

bool setTimer(std::chrono::milliseconds within)
{
    // A zero it_value disarms a timer instead of firing it, so a bound of zero or less becomes 1
    // ms.
    const auto ms = std::max<long long>(within.count(), 1);
    itimerval timer{};
    timer.it_value.tv_sec = time_t(ms / 1000);
    // 2500 ms becomes 2 s and 500000 µs; setitimer refuses a tv_usec of a million or more.
    timer.it_value.tv_usec = suseconds_t(ms % 1000 * 1000);
    return setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

bool stopTimer()
{
    const itimerval none{};
    return setitimer(ITIMER_REAL, &none, nullptr) == 0;
}

std::string bare(const std::string& host)
{
    return host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
}

bool isAddress(const std::string& host)
{
    std::array<unsigned char, sizeof(in6_addr)> address{};
    return inet_pton(AF_INET, host.c_str(), address.data()) == 1
        || inet_pton(AF_INET6, bare(host).c_str(), address.data()) == 1;
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// "HOST:PORT:A,[B],...", each address once, in getaddrinfo's order; empty when none is found.
std::string lookUp(const NamedPort& name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would return each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.Host.c_str(), nullptr, &hints, &found) != 0)
        return {};
    // Taken over only after success, as a failed call leaves no list to free.
    const AddressList list(found, freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
        std::array<char, INET6_ADDRSTRLEN> text{};
        const void* bytes = nullptr;
        if (entry->ai_family == AF_INET)
            bytes = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        else if (entry->ai_family == AF_INET6)
            bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        if (!bytes || !inet_ntop(entry->ai_family, bytes, text.data(), socklen_t(text.size())))
            continue;
        std::string address = text.data();
        // The brackets keep an IPv6 address's own colons apart from those that separate the
        // entry's fields.
        if (entry->ai_family == AF_INET6)
            address = '[' + address + ']';
        if (std::ranges::find(addresses, address) == addresses.end())
            addresses.push_back(address);
    }
    if (addresses.empty())
        return {};
    std::string resolved = name.Host + ":" + std::to_string(name.Port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i)
        resolved += (i == 0 ? "" : ",") + addresses[i];
    return resolved;
}

}  // namespace

LookedUp lookUpNames(const std::vector<NamedPort>& names, std::chrono::milliseconds bound,
                     const std::string& boundFailure, const LookupOverrun& overrun)
{
    LookedUp result;
    std::vector<const NamedPort*> byName;
    for (const NamedPort& name : names)
        if (!isAddress(name.Host))
            byName.push_back(&name);
    // When every host is an address already, no handler is installed and no timer armed.
    if (byName.empty())
        return result;

    overrunDescriptor = overrun.Descriptor;
    overrunWords = overrun.Words ? overrun.Words(boundFailure) : std::string();
    struct sigaction handler = {};
    handler.sa_handler = onOverrun;
    // The handler goes in before the timer, since SIGALRM's default action would end the process
    // without the words. One timer covers all the names together, not each.
    if (sigemptyset(&handler.sa_mask) != 0 || sigaction(SIGALRM, &handler, nullptr) != 0 || !setTimer(bound)) {
        result.Failure = "cannot bound the name lookup: " + std::string(std::strerror(errno));
        return result;
    }
    for (const NamedPort* name : byName) {
        std::string entry = lookUp(*name);
        if (!entry.empty()) {
            // A name that is not Needed and not found is passed over without an entry or a
            // failure.
            result.Entries.push_back(std::move(entry));
        } else if (name->Needed) {
            result.Failure =
                std::string("Could not resolve ") + (name->Proxy ? "proxy: " : "host: ") + bare(name->Host);
            break;
        }
    }
    // stopTimer stands first in the condition so that it runs after a failed lookup too: a timer
    // left armed would end the process later. A name's failure is kept over the timer's.
    if (!stopTimer() && result.Failure.empty())
        result.Failure = "cannot bound the name lookup: " + std::string(std::strerror(errno));
    return result;
}
