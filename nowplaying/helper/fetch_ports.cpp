// SPDX-License-Identifier: MIT
// In the helper: the TCP ports a fetch connects to, read from its address and proxy as libcurl
// reads them.

#include "nowplaying/helper/fetch_ports.h"

#include "nowplaying/helper/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace {

std::string firstSetVariable(const char* upper, const char* lower)
{
    for (const char* name : {upper, lower})
        if (const char* value = std::getenv(name); value && *value)
            return value;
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

// libcurl's scheme, in lower case, and port, its scheme's default where the address names none.
struct Endpoint {
    std::string Scheme;
    std::optional<std::uint16_t> Port;
};

std::optional<Endpoint> endpoint(const std::string& address, unsigned setFlags, unsigned portFlags)
{
    const CurlUrl url = parseUrl(address, setFlags);
    const auto scheme = urlPart(url, CURLUPART_SCHEME);
    if (!scheme)
        return std::nullopt;
    const auto port = urlPart(url, CURLUPART_PORT, portFlags);
    return Endpoint{*scheme, port ? asPort(port->c_str()) : std::nullopt};
}

std::optional<Endpoint> addressEndpoint(const std::string& address)
{
    return endpoint(address, CURLU_NON_SUPPORT_SCHEME, CURLU_DEFAULT_PORT);
}

// As libcurl parses HTTPS_PROXY: a missing scheme is guessed, a missing port is the default of
// the proxy's kind, not of its scheme.
std::optional<std::uint16_t> proxyPort(const std::string& proxy)
{
    const auto found = endpoint(proxy, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME, 0);
    if (!found)
        return std::nullopt;
    return found->Port.value_or(found->Scheme == "https" ? 443 : 1080);
}

// The fetch sends only https: requests through the proxy, and NO_PROXY may exempt any host.
bool everyRequestProxied(const std::string& address, const ProxyVariables& proxy)
{
    const auto found = addressEndpoint(address);
    return !proxy.Proxy.empty() && proxy.NoProxy.empty() && found && found->Scheme == "https";
}

}  // namespace

ProxyVariables proxyVariables()
{
    return {firstSetVariable("HTTPS_PROXY", "https_proxy"), firstSetVariable("NO_PROXY", "no_proxy")};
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
