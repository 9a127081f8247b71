// SPDX-License-Identifier: MIT
// The TCP ports a fetch connects to, and the redirects it follows, for each address and proxy.

#include "fetch_ports.h"
#include "helper_fetch.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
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

// Where libcurl itself takes a request for https://HOST:2/ with HTTPS_PROXY=http://127.0.0.1:1
// and the NO_PROXY given: around the proxy (true) or through it. It is stopped as it opens its
// socket, which names the port: nothing is sent anywhere.
bool libcurlGoesAround(const std::string& host, const std::string& noProxy)
{
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        throw std::runtime_error("curl_easy_init failed");
    int port = 0;
    const auto openSocket = [](void* context, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
        if (address->family == AF_INET)
            *static_cast<int*>(context) = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
        return CURL_SOCKET_BAD;
    };
    const std::string url = "https://" + host + ":2/";
    const std::string entry = host + ":2:127.0.0.1";
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(curl_slist_append(nullptr, entry.c_str()),
                                                                              curl_slist_free_all);
    const CURLcode set[] = {
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()),
        curl_easy_setopt(curl.get(), CURLOPT_PROXY, "http://127.0.0.1:1"),
        curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, noProxy.c_str()),
        curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve.get()),
        curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETFUNCTION,
                         static_cast<curl_socket_t (*)(void*, curlsocktype, curl_sockaddr*)>(openSocket)),
        curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETDATA, &port),
    };
    for (const CURLcode code : set)
        if (code != CURLE_OK)
            throw std::runtime_error(std::string("curl_easy_setopt: ") + curl_easy_strerror(code));
    if (const CURLcode code = curl_easy_perform(curl.get()); code != CURLE_COULDNT_CONNECT)
        throw std::runtime_error(std::string("unexpected outcome: ") + curl_easy_strerror(code));
    if (port != 1 && port != 2)
        throw std::runtime_error("libcurl opened no socket for " + url);
    return port == 2;
}

// The fetch looks up a name itself only where libcurl will go around the proxy; where it is
// wrong, a request goes direct with no address for it, or an address is looked up for nothing.
// Each row is asked of this libcurl too. Where libcurl's releases differ, the fetch looks the
// name up but goes on without it.
TEST(NamesToLookUp, NoProxyMatchedAsLibcurlMatchesIt)
{
    enum Route { Through, Around, EitherWay };
    struct Case {
        const char* host;
        const char* noProxy;
        Route route;
    };
    const Case cases[] = {
        {"api.example.com", "", Through},
        {"api.example.com", "*", Around},
        {"api.example.com", "api.example.com", Around},
        {"api.example.com", "example.com", Around},
        {"api.example.com", ".example.com", Around},
        {"example.com", ".example.com", Around},
        {"api.example.com", "EXAMPLE.Com", Around},
        {"API.EXAMPLE.COM", "example.com", Around},
        {"api.example.com", "example.com.", Around},
        {"api.example.com.", "example.com", Around},
        {"api.example.com", "other.org,example.com", Around},
        {"api.example.com", "other.org, example.com", Around},
        {"api.example.com", " example.com ,other.org", Around},
        {"api.example.com", "other.org,,example.com", Around},
        // Spaces alone between two names: libcurl 7.88 reads on, 8 stops.
        {"api.example.com", "other.org example.com", EitherWay},
        {"api.example.com", "other.org example.com,example.com", EitherWay},
        {"api.example.com", "example.com other.org", Around},
        {"api.example.com", "other.org example.org", Through},
        {"api.example.com", "ample.com", Through},
        {"api.example.com", "api.example", Through},
        {"api.example.com", "www.api.example.com", Through},
        {"api.example.com", "other.org", Through},
        {"api.example.com", "*.example.com", Through},
        {"api.example.com", "example.*", Through},
        {"api.example.com", ".", Through},
        {"api.example.com", ",", Through},
        {"localhost", "localhost", Around},
        {"localhost", "127.0.0.1", Through},
    };
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " with NO_PROXY=" + c.noProxy);
        if (c.route != EitherWay) {
            EXPECT_EQ(libcurlGoesAround(c.host, c.noProxy), c.route == Around) << "libcurl";
        }
        std::optional<bool> needed;  // looked up, and whether the fetch fails without it
        for (const NamedPort& name :
             namesToLookUp("https://" + std::string(c.host) + ":2/", {"http://127.0.0.1:1", c.noProxy, "HTTPS_PROXY"}))
            if (!name.Proxy)
                needed = name.Needed;
        const std::optional<bool> wanted = c.route == Through ? std::nullopt : std::optional<bool>(c.route == Around);
        EXPECT_EQ(needed, wanted) << "the fetch";
    }
    curl_global_cleanup();
}

}  // namespace
