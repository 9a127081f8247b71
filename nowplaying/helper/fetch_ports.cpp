// SPDX-License-Identifier: MIT
// In the helper: the TCP ports a fetch connects to, read from its address and proxy as libcurl
// reads them.

#include "fetch_ports.h"

#include "url.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// The value and the name of the first of the two that is set and not empty.
std::pair<std::string, std::string> firstSetVariable(const char* upper, const char* lower)
{
    for (const char* name : {upper, lower})
        if (const char* value = std::getenv(name); value && *value)
            return {value, name};
    return {};
}

std::optional<std::uint16_t> asPort(const char* text)
{
    const std::string_view digits(text);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return port;
}

// libcurl's scheme, in lower case, host, and port, its scheme's default where the address names none.
struct Endpoint {
    std::string Scheme;
    std::string Host;
    std::optional<std::uint16_t> Port;
};

std::optional<Endpoint> endpoint(const std::string& address, unsigned setFlags, unsigned portFlags)
{
    const CurlUrl url = parseUrl(address, setFlags);
    const auto scheme = urlPart(url, CURLUPART_SCHEME);
    if (!scheme)
        return std::nullopt;
    const auto port = urlPart(url, CURLUPART_PORT, portFlags);
    return Endpoint{*scheme, urlPart(url, CURLUPART_HOST).value_or(""), port ? asPort(port->c_str()) : std::nullopt};
}

std::optional<Endpoint> addressEndpoint(const std::string& address)
{
    return endpoint(address, CURLU_NON_SUPPORT_SCHEME, CURLU_DEFAULT_PORT);
}

// As libcurl parses HTTPS_PROXY: a missing scheme is guessed, a missing port is the default of
// the proxy's kind, not of its scheme.
std::optional<Endpoint> proxyEndpoint(const std::string& proxy)
{
    auto found = endpoint(proxy, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME, 0);
    if (found)
        found->Port = found->Port.value_or(found->Scheme == "https" ? 443 : 1080);
    return found;
}

std::optional<std::uint16_t> proxyPort(const std::string& proxy)
{
    const auto found = proxyEndpoint(proxy);
    return found ? found->Port : std::nullopt;
}

// The fetch sends only https: requests through the proxy, and NO_PROXY may exempt any host.
bool everyRequestProxied(const std::string& address, const ProxyVariables& proxy)
{
    const auto found = addressEndpoint(address);
    return !proxy.Proxy.empty() && proxy.NoProxy.empty() && found && found->Scheme == "https";
}

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Whether the NO_PROXY entry names the host or a domain it is in, written with or without a
// leading or trailing dot; "*" names every host.
bool namesHost(std::string_view host, std::string_view entry)
{
    if (entry == "*")
        return true;
    if (entry.starts_with('.'))
        entry.remove_prefix(1);
    if (entry.ends_with('.'))
        entry.remove_suffix(1);
    if (entry.empty() || entry.size() > host.size())
        return false;
    const std::string_view tail = host.substr(host.size() - entry.size());
    return sameIgnoringCase(tail, entry) && (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.');
}

enum class Exemption { None, Exempt, Uncertain };

// As libcurl reads NO_PROXY for a host name: names separated by commas, spaces around them
// ignored. Where two names are separated by spaces alone, libcurl 7.88 reads on and 8 stops:
// a host named only after such a gap may or may not go around the proxy.
Exemption exemptionFromProxy(std::string_view host, std::string_view noProxy)
{
    if (host.ends_with('.'))
        host.remove_suffix(1);
    bool certain = true;
    for (std::string_view rest = noProxy;;) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::string_view name = rest.substr(0, rest.find_first_of(", "));
        if (!name.empty() && namesHost(host, name))
            return certain ? Exemption::Exempt : Exemption::Uncertain;
        rest.remove_prefix(name.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        if (rest.empty())
            return Exemption::None;
        if (rest.front() == ',')
            rest.remove_prefix(1);
        else
            certain = false;
    }
}

}  // namespace

ProxyVariables proxyVariables()
{
    const auto [proxy, proxyFrom] = firstSetVariable("HTTPS_PROXY", "https_proxy");
    return {proxy, firstSetVariable("NO_PROXY", "no_proxy").first, proxyFrom};
}

std::vector<std::uint16_t> fetchPorts(const std::string& address, const ProxyVariables& proxy)
{
    std::vector<std::uint16_t> ports{53};
    if (const auto port = proxy.Proxy.empty() ? std::nullopt : proxyPort(proxy.Proxy))
        ports.push_back(*port);
    if (const auto found = addressEndpoint(address); found && found->Port && !everyRequestProxied(address, proxy))
        ports.push_back(*found->Port);
    std::ranges::sort(ports);
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::vector<NamedPort> namesToLookUp(const std::string& address, const ProxyVariables& proxy)
{
    std::vector<NamedPort> names;
    const auto target = addressEndpoint(address);
    const bool proxied = !proxy.Proxy.empty() && target && target->Scheme == "https";
    bool resolvedHere = !proxied;
    bool needed = true;
    if (proxied) {
        const auto through = proxyEndpoint(proxy.Proxy);
        if (through && !through->Host.empty())
            names.push_back({through->Host, *through->Port, true});
        // SOCKS 4 and 5 take the station's address, where SOCKS 4a and 5h take its name; and
        // NO_PROXY may send the fetch around the proxy.
        const Exemption exemption = target ? exemptionFromProxy(target->Host, proxy.NoProxy) : Exemption::None;
        const bool byAddress = through && (through->Scheme == "socks4" || through->Scheme == "socks5");
        resolvedHere = byAddress || exemption != Exemption::None;
        needed = byAddress || exemption != Exemption::Uncertain;
    }
    if (resolvedHere && target && target->Port && !target->Host.empty())
        names.push_back({target->Host, *target->Port, false, needed});
    return names;
}

std::string redirectRefusal(const std::string& address, const std::string& redirect, const ProxyVariables& proxy)
{
    const auto from = addressEndpoint(address);
    const auto to = addressEndpoint(redirect);
    // Other schemes connect nowhere: libcurl refuses them.
    if (!from || !to || !from->Port || !to->Port || (to->Scheme != "https" && to->Scheme != "http"))
        return {};
    if (*to->Port != *from->Port)
        return "redirect to port " + std::to_string(*to->Port) + " refused: the fetch keeps to port "
            + std::to_string(*from->Port);
    if (everyRequestProxied(address, proxy) && !everyRequestProxied(redirect, proxy))
        return "redirect to plain HTTP refused: it would not go through the proxy";
    return {};
}
