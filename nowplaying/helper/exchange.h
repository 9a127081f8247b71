// SPDX-License-Identifier: MIT
#pragma once

// In the helper: what libcurl's callbacks and the fetch's rules share about one request.

#include "fetch.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// One request of the redirect chain, as seen by libcurl's callbacks. Its moments are those
// that libcurl 7.88 and 8 both show: the socket's own connected state, the CONNECT request and
// its answer's head, and the request going out once TLS is done.
struct Exchange {
    std::string address;
    std::string proxy;                 // host and port, when the address goes through one
    std::string proxyInWords;          // "HOST port N", as libcurl's failures name it
    std::string proxyFrom;             // the variable that named it
    bool everyRequestProxied = false;  // a proxy, and no NO_PROXY to go around it
    FetchBounds bounds;
    Clock::time_point fetchStarted;                // of the whole chain
    Clock::time_point started = Clock::now();      // of this request
    std::vector<curl_socket_t> sockets;            // TCP connections being made
    std::optional<Clock::time_point> connected;    // TCP is up
    std::optional<Clock::time_point> tunnelAsked;  // a CONNECT went to the proxy
    std::optional<Clock::time_point> tunnelUp;     // and the head of its 2xx answer has arrived
    std::string tunnelStatusLine;
    std::optional<Clock::time_point> sent;      // the request went out, TLS done
    std::optional<Clock::time_point> headDone;  // a final (non-1xx) head has arrived
    // The stall check counts the bytes since the last time stallBytes had arrived.
    Clock::time_point stallWindowStart;
    curl_off_t stallWindowBytes = 0;
    curl_off_t receivedBodyBytes = 0;  // as received, before gzip decoding
    std::string statusLine;
    // Of the latest head, interim ones included.
    std::string location;
    std::optional<std::uint64_t> contentLength;
    bool conflictingLengths = false;
    bool contentEncoded = false;
    std::string redirectTo;
    std::string body;
    std::string stopReason;  // why we stopped the transfer, when we did
};
