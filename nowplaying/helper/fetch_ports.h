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
    std::string ProxyFrom;  // the name of the variable that Proxy is from
};

ProxyVariables proxyVariables();

// The ports that a fetch of the address, and of the redirects it follows, may connect to, in
// increasing order: 53 for the name service; the proxy's port when there is a proxy (libcurl's
// default where it names none: 443 for an HTTPS proxy, else 1080); and the address's own port
// (443 for https: without one) unless every request goes through the proxy.
std::vector<std::uint16_t> fetchPorts(const std::string& address, const ProxyVariables& proxy);

// A host name the fetch connects to and the port, as libcurl keys its cache of names.
struct NamedPort {
    std::string Host;  // as in the address: in brackets for IPv6
    std::uint16_t Port = 0;
    bool Proxy = false;  // the proxy's, rather than the station's
    bool Needed = true;  // false where NO_PROXY may or may not send the fetch around the proxy
};

// The hosts whose addresses libcurl would look up for a fetch of the address: the proxy's,
// and the address's own unless only the proxy looks it up (through an HTTP proxy, SOCKS 4a
// or 5h, and NO_PROXY naming neither it nor a domain it is in). An address is given as it is.
std::vector<NamedPort> namesToLookUp(const std::string& address, const ProxyVariables& proxy);

// Why a fetch of the address does not follow a redirect to the other address, or empty when it
// does: the redirect leads to another port, or around the proxy that every request goes through.
std::string redirectRefusal(const std::string& address, const std::string& redirect, const ProxyVariables& proxy);
