// SPDX-License-Identifier: MIT
#pragma once

// What a fetch gives back and the bounds it keeps: shared by the helper, which fetches, and
// the program, which starts it and whose window's library waits for it; nothing of the network.

#include "record.h"

#include <chrono>
#include <cstddef>
#include <string>

inline constexpr const char* stationAddress = "https://api.radioparadise.com/api/now_playing";

// The answer is under 1 KiB; these bounds only keep a broken or hostile server from holding
// the program forever. The time bounds apply to each request of a redirect chain, and Fetch to
// the whole chain; the helper checks them once a second. A fetch is given them whole, the
// shipped values unless a test build says otherwise.
struct FetchBounds {
    std::chrono::seconds Connect{30};       // name lookup, TCP and a proxy's tunnel
    std::chrono::seconds Handshake{10};     // TLS, from TCP up or the tunnel open
    std::chrono::seconds ResponseHead{30};  // from sending the request to the end of the head
    std::chrono::seconds Body{60};          // from the end of the head to the end of the body
    std::chrono::seconds Stall{15};         // for the next stallBytes of the head or the body
    std::chrono::seconds Fetch{120};        // every request of the redirect chain included
};

inline constexpr std::size_t bodyCap = 4 * 1024 * 1024;
inline constexpr int maxRequests = 10;  // the first one and nine redirects

// The longest a fetch of the shipped helper can take, which the window's process waits for.
inline constexpr std::chrono::seconds fetchTimeLimit = FetchBounds{}.Fetch;

// The cause a fetch gives for overstepping its whole bound.
inline std::string fetchTookTooLong(std::chrono::seconds limit = fetchTimeLimit)
{
    return "fetch took longer than " + std::to_string(limit.count()) + " seconds, redirects included";
}

struct FetchResult {
    Record Value;       // all-empty unless the fetch succeeded
    std::string Error;  // empty on success, else what the fatal line says
    // The failure is a setting of the user's that Error names, and no other cause is sought;
    // the helper's own, never part of its answer.
    bool SettingAtFault = false;
};
