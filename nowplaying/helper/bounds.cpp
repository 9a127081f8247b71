// SPDX-License-Identifier: MIT
// In the helper: which bound, if any, a request of the redirect chain has overstepped.

#include "bounds.h"

#include "fetch.h"

#include <sys/socket.h>

#include <chrono>
#include <vector>

namespace {

bool anyConnected(const std::vector<curl_socket_t>& sockets)
{
    for (const curl_socket_t socket : sockets) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            return true;
    }
    return false;
}

std::string inSeconds(std::chrono::seconds bound)
{
    return std::to_string(bound.count()) + (bound.count() == 1 ? " second" : " seconds");
}

}  // namespace

std::string overstepped(Exchange& exchange, Clock::time_point now)
{
    const FetchBounds& bounds = exchange.bounds;
    if (now - exchange.fetchStarted > bounds.Fetch)
        return fetchTookTooLong(bounds.Fetch);
    if (!exchange.sent) {
        if (!exchange.connected && anyConnected(exchange.sockets))
            exchange.connected = now;
        // Through a proxy, the connection is made once the proxy has opened its tunnel.
        const bool tunnelled = exchange.tunnelAsked.has_value();
        if (!exchange.connected || (tunnelled && !exchange.tunnelUp)) {
            if (now - exchange.started <= bounds.Connect)
                return "";
            // Where NO_PROXY may have sent the request around the proxy, which one it was
            // connecting to is not known.
            if (!exchange.connected && exchange.everyRequestProxied)
                return "proxy " + exchange.proxy + " from " + exchange.proxyFrom + ": connection timed out after "
                    + inSeconds(bounds.Connect);
            if (!exchange.connected)
                return "connection timed out after " + inSeconds(bounds.Connect);
            return "proxy " + exchange.proxy + " opened no tunnel within " + inSeconds(bounds.Connect);
        }
        const Clock::time_point handshakeStarted = tunnelled ? *exchange.tunnelUp : *exchange.connected;
        return now - handshakeStarted > bounds.Handshake ? "TLS handshake timeout" : "";
    }
    if (exchange.stallWindowBytes >= stallBytes) {
        exchange.stallWindowStart = now;
        exchange.stallWindowBytes = 0;
    } else if (now - exchange.stallWindowStart > bounds.Stall) {
        return "transfer stalled: under " + std::to_string(stallBytes) + " bytes in " + inSeconds(bounds.Stall);
    }
    if (!exchange.headDone)
        return now - *exchange.sent > bounds.ResponseHead ? "timeout awaiting response headers" : "";
    return now - *exchange.headDone > bounds.Body ? "response body took longer than " + inSeconds(bounds.Body) : "";
}
