// SPDX-License-Identifier: MIT
// The TCP ports a fetch connects to, and the redirects it follows, for each address and proxy.

#include "fetch_ports.h"
#include "helper_fetch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(FetchPorts, NameServiceAndTheAddressOrItsProxy)
{
    struct Case {
        std::string address;
        ProxyVariables proxy;
        std::vector<std::uint16_t> ports;
    };
    const Case cases[] = {
        {stationAddress, {}, {53, 443}},
        {"https://127.0.0.1:8443/ok", {}, {53, 8443}},
        {"HTTPS://127.0.0.1/ok", {}, {53, 443}},
        {"https://[::1]:9000/ok", {}, {53, 9000}},
        {"http://127.0.0.1/ok", {}, {53, 80}},
        {stationAddress, {"http://127.0.0.1:3128", ""}, {53, 3128}},
        {stationAddress, {"127.0.0.1:3128", ""}, {53, 3128}},
        // libcurl's defaults, by the kind of proxy rather than its scheme.
        {stationAddress, {"http://proxy.example", ""}, {53, 1080}},
        {stationAddress, {"socks5h://proxy.example", ""}, {53, 1080}},
        {stationAddress, {"https://proxy.example", ""}, {53, 443}},
        {"https://127.0.0.1:8443/ok", {"https://proxy.example", ""}, {53, 443}},
        // NO_PROXY may exempt the address or a redirect's host, which then goes direct.
        {stationAddress, {"http://127.0.0.1:3128", "127.0.0.1"}, {53, 443, 3128}},
        // Only https: goes through the proxy.
        {"http://127.0.0.1:8080/ok", {"http://127.0.0.1:3128", ""}, {53, 3128, 8080}},
        {stationAddress, {"http://127.0.0.1:53", ""}, {53}},
        // A proxy that libcurl cannot parse either: the fetch fails without connecting.
        {stationAddress, {"http://[::1", ""}, {53}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fetchPorts(c.address, c.proxy), c.ports)
            << c.address << " proxy " << c.proxy.Proxy << " no proxy " << c.proxy.NoProxy;
}

TEST(FetchPorts, RedirectsKeepToThePortAndTheProxy)
{
    struct Case {
        std::string redirect;
        ProxyVariables proxy;
        std::string refusal;
    };
    const ProxyVariables proxy{"http://127.0.0.1:3128", ""};
    const Case cases[] = {
        {"https://api.radioparadise.com/elsewhere", {}, ""},
        {"https://127.0.0.2/ok", {}, ""},
        {"https://127.0.0.2:443/ok", proxy, ""},
        {"HTTPS://[::1]:443/ok", {}, ""},
        {"http://127.0.0.2:443/ok", {}, ""},
        {"https://127.0.0.1:8443/ok", {}, "redirect to port 8443 refused: the fetch keeps to port 443"},
        {"https://127.0.0.1:8443/ok", proxy, "redirect to port 8443 refused: the fetch keeps to port 443"},
        {"https://127.0.0.1:3128/ok", proxy, "redirect to port 3128 refused: the fetch keeps to port 443"},
        {"http://127.0.0.1/ok", {}, "redirect to port 80 refused: the fetch keeps to port 443"},
        {"http://127.0.0.2:443/ok", proxy, "redirect to plain HTTP refused: it would not go through the proxy"},
        {"http://127.0.0.2:443/ok", {proxy.Proxy, "127.0.0.2"}, ""},
        // Schemes the fetch does not speak connect nowhere; libcurl refuses them by name.
        {"ftp://127.0.0.1/ok", {}, ""},
        {"file:///etc/hostname", {}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(redirectRefusal(stationAddress, c.redirect, c.proxy), c.refusal)
            << c.redirect << " proxy " << c.proxy.Proxy << " no proxy " << c.proxy.NoProxy;
}

// What the fetch looks up itself, as "host:port" with "proxy " before the proxy's; the rest is
// the proxy's to look up.
TEST(FetchPorts, NamesLookedUpByTheFetchItself)
{
    struct Case {
        std::string address;
        ProxyVariables proxy;
        std::vector<std::string> names;
    };
    const std::string station = "api.radioparadise.com:443";
    const Case cases[] = {
        {stationAddress, {}, {station}},
        {"https://127.0.0.1:8443/ok", {}, {"127.0.0.1:8443"}},
        {"https://[::1]/ok", {}, {"[::1]:443"}},
        {stationAddress, {"http://proxy.example:3128", ""}, {"proxy proxy.example:3128"}},
        {stationAddress, {"proxy.example", ""}, {"proxy proxy.example:1080"}},
        {stationAddress, {"https://proxy.example", ""}, {"proxy proxy.example:443"}},
        // SOCKS 4 and 5 are given the station's address, 4a and 5h its name.
        {stationAddress, {"socks5://proxy.example", ""}, {"proxy proxy.example:1080", station}},
        {stationAddress, {"socks4://proxy.example:9050", ""}, {"proxy proxy.example:9050", station}},
        {stationAddress, {"socks5h://proxy.example", ""}, {"proxy proxy.example:1080"}},
        {stationAddress, {"socks4a://proxy.example", ""}, {"proxy proxy.example:1080"}},
        // NO_PROXY, as libcurl matches a host name: the name or a domain it is in, or "*".
        {stationAddress, {"http://proxy.example:3128", "radioparadise.com"}, {"proxy proxy.example:3128", station}},
        {stationAddress, {"http://proxy.example:3128", ".RadioParadise.com."}, {"proxy proxy.example:3128", station}},
        {stationAddress,
         {"http://proxy.example:3128", "localhost, api.radioparadise.com"},
         {"proxy proxy.example:3128", station}},
        {stationAddress, {"http://proxy.example:3128", "*"}, {"proxy proxy.example:3128", station}},
        {stationAddress, {"http://proxy.example:3128", "paradise.com"}, {"proxy proxy.example:3128"}},
        {stationAddress, {"http://proxy.example:3128", "127.0.0.1,example.org"}, {"proxy proxy.example:3128"}},
        // Only https: goes through the proxy.
        {"http://plain.example/ok", {"http://proxy.example:3128", ""}, {"plain.example:80"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (const NamedPort& name : namesToLookUp(c.address, c.proxy))
            names.push_back((name.Proxy ? "proxy " : "") + name.Host + ":" + std::to_string(name.Port));
        EXPECT_EQ(names, c.names) << c.address << " proxy " << c.proxy.Proxy << " no proxy " << c.proxy.NoProxy;
    }
}

}  // namespace
