// SPDX-License-Identifier: MIT
// overstepped at synthetic moments on each side of every bound. The fetch tests meet the same
// bounds end to end, against servers that stall; here each edge is exact and takes no time.

#include "bounds.h"
#include "exchange.h"
#include "fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// One request's moments, as offsets from when the fetch started (and this request with it,
// unless `started` says otherwise), and the moment at which overstepped is asked.
struct Moments {
    const char* name;
    std::optional<Clock::duration> connected, tunnelAsked, tunnelUp, sent, headDone;
    curl_off_t bytesSinceLastCheck = stallBytes;  // enough to keep the stall check quiet
    Clock::duration at;
    std::string expected;
    Clock::duration started{};
    FetchBounds bounds{};
};

constexpr Clock::duration past = 1ns;
constexpr FetchBounds shipped{};
constexpr auto connectLimit = shipped.Connect;
constexpr auto handshakeLimit = shipped.Handshake;
constexpr auto responseHeadLimit = shipped.ResponseHead;
constexpr auto bodyLimit = shipped.Body;
constexpr auto stallLimit = shipped.Stall;
constexpr auto fetchTimeLimit = shipped.Fetch;
// Bounds other than the shipped ones, as a test build of the helper keeps.
constexpr FetchBounds others{.Connect = 2s, .Handshake = 1s, .ResponseHead = 3s, .Body = 4s, .Stall = 1s, .Fetch = 9s};

// clang-format off
const Moments moments[] = {
    // TCP: until connectLimit after the request started.
    {"ConnectingAtTheBound", {}, {}, {}, {}, {}, 0, connectLimit, ""},
    {"ConnectingPastTheBound", {}, {}, {}, {}, {}, 0, connectLimit + past, "connection timed out after 30 seconds"},
    // A proxy's tunnel: within the same bound.
    {"TunnelAtTheBound", 1s, 1s, {}, {}, {}, 0, connectLimit, ""},
    {"TunnelPastTheBound", 1s, 1s, {}, {}, {}, 0, connectLimit + past,
     "proxy proxy.example:3128 opened no tunnel within 30 seconds"},
    // TLS: handshakeLimit from TCP up, or from the tunnel's opening through a proxy.
    {"HandshakeAtTheBound", 5s, {}, {}, {}, {}, 0, 5s + handshakeLimit, ""},
    {"HandshakePastTheBound", 5s, {}, {}, {}, {}, 0, 5s + handshakeLimit + past, "TLS handshake timeout"},
    {"TunnelledHandshakeAtTheBound", 1s, 1s, 20s, {}, {}, 0, 20s + handshakeLimit, ""},
    {"TunnelledHandshakePastTheBound", 1s, 1s, 20s, {}, {}, 0, 20s + handshakeLimit + past, "TLS handshake timeout"},
    // The head: responseHeadLimit from the request going out.
    {"HeadAtTheBound", 1s, {}, {}, 2s, {}, stallBytes, 2s + responseHeadLimit, ""},
    {"HeadPastTheBound", 1s, {}, {}, 2s, {}, stallBytes, 2s + responseHeadLimit + past,
     "timeout awaiting response headers"},
    // The body: bodyLimit from the end of the head.
    {"BodyAtTheBound", 1s, {}, {}, 2s, 3s, stallBytes, 3s + bodyLimit, ""},
    {"BodyPastTheBound", 1s, {}, {}, 2s, 3s, stallBytes, 3s + bodyLimit + past,
     "response body took longer than 60 seconds"},
    // A stall: under stallBytes within stallLimit, head or body, counted from the last check.
    {"StallAtTheBound", 1s, {}, {}, 2s, {}, stallBytes - 1, stallLimit, ""},
    {"StallPastTheBound", 1s, {}, {}, 2s, {}, stallBytes - 1, stallLimit + past,
     "transfer stalled: under 15 bytes in 15 seconds"},
    {"EnoughBytesAfterALongWait", 1s, {}, {}, 2s, 3s, stallBytes, stallLimit + 10s, ""},
    // The whole chain: fetchTimeLimit from the first request, whichever request is under way.
    {"ChainAtTheBound", 1s, {}, {}, 2s, 3s, stallBytes, fetchTimeLimit, "", fetchTimeLimit - 5s},
    {"ChainPastTheBound", 1s, {}, {}, 2s, 3s, stallBytes, fetchTimeLimit + past,
     "fetch took longer than 120 seconds, redirects included", fetchTimeLimit - 5s},
    // Each bound as the fetch was given it, and its words with it.
    {"OtherConnectAtTheBound", {}, {}, {}, {}, {}, 0, 2s, "", {}, others},
    {"OtherConnectPastTheBound", {}, {}, {}, {}, {}, 0, 2s + past, "connection timed out after 2 seconds", {}, others},
    {"OtherTunnelPastTheBound", 1s, 1s, {}, {}, {}, 0, 2s + past, "proxy proxy.example:3128 opened no tunnel within 2 seconds",
     {}, others},
    {"OtherHandshakePastTheBound", 1s, {}, {}, {}, {}, 0, 2s + past, "TLS handshake timeout", {}, others},
    {"OtherHeadPastTheBound", 1s, {}, {}, 2s, {}, stallBytes, 5s + past, "timeout awaiting response headers", {}, others},
    {"OtherBodyAtTheBound", 1s, {}, {}, 2s, 3s, stallBytes, 7s, "", {}, others},
    {"OtherBodyPastTheBound", 1s, {}, {}, 2s, 3s, stallBytes, 7s + past, "response body took longer than 4 seconds", {},
     others},
    {"OtherStallPastTheBound", 1s, {}, {}, 2s, {}, stallBytes - 1, 1s + past,
     "transfer stalled: under 15 bytes in 1 second", {}, others},
    {"OtherChainPastTheBound", 1s, {}, {}, 2s, 3s, stallBytes, 9s + past,
     "fetch took longer than 9 seconds, redirects included", 8s, others},
};
// clang-format on

void PrintTo(const Moments& moments, std::ostream* out)
{
    *out << moments.name;
}

class Overstepped : public testing::TestWithParam<Moments> { };

TEST_P(Overstepped, AtTheEdgeOfEachBound)
{
    const Moments& m = GetParam();
    const Clock::time_point fetchStarted = Clock::now();
    const Clock::time_point started = fetchStarted + m.started;
    // Offsets of the moments before a later start are the request's own.
    const auto moment = [&](const std::optional<Clock::duration>& offset) -> std::optional<Clock::time_point> {
        if (!offset)
            return std::nullopt;
        return started + *offset;
    };
    Exchange exchange;
    exchange.proxy = "proxy.example:3128";
    exchange.bounds = m.bounds;
    exchange.fetchStarted = fetchStarted;
    exchange.started = started;
    exchange.connected = moment(m.connected);
    exchange.tunnelAsked = moment(m.tunnelAsked);
    exchange.tunnelUp = moment(m.tunnelUp);
    exchange.sent = moment(m.sent);
    exchange.headDone = moment(m.headDone);
    exchange.stallWindowStart = started;
    exchange.stallWindowBytes = m.bytesSinceLastCheck;
    const Clock::time_point now = m.started == Clock::duration{} ? started + m.at : fetchStarted + m.at;
    EXPECT_EQ(overstepped(exchange, now), m.expected);
}

INSTANTIATE_TEST_SUITE_P(Bounds, Overstepped, testing::ValuesIn(moments),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
