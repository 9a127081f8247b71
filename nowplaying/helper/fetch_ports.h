// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the TCP ports a fetch connects to, which its sandbox grants and its redirects
// keep to.

#include <cstdint>
#include <string>
#include <vector>

// The proxy variables as the fetch reads them: HTTPS_PROXY, else https_proxy, and NO_PROXY,
// else no_proxy; empty where neither is set.
struct ProxyVariables {
    std::string Proxy;
    std::string NoProxy;
};

ProxyVariables proxyVariables();

// The ports that a fetch of the address, and of the redirects it follows, may connect to, in
// increasing order: 53 for the name service; the proxy's port when there is a proxy (libcurl's
// default where it names none: 443 for an HTTPS proxy, else 1080); and the address's own port
// (443 for https: without one) unless every request goes through the proxy.
std::vector<std::uint16_t> fetchPorts(const std::string& address, const ProxyVariables& proxy);

// Why a fetch of the address does not follow a redirect to the other address, or empty when it
// does: the redirect leads to another port, or around the proxy that every request goes through.
std::string redirectRefusal(const std::string& address, const std::string& redirect, const ProxyVariables& proxy);
