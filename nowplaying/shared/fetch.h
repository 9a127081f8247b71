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
// the program forever. The time bounds apply to each request of a redirect chain, and
// fetchTimeLimit to the whole chain.
inline constexpr std::chrono::seconds connectLimit{30};       // name lookup, TCP and a proxy's tunnel
inline constexpr std::chrono::seconds handshakeLimit{10};     // TLS, from TCP up or the tunnel open
inline constexpr std::chrono::seconds responseHeadLimit{30};  // from sending the request to the end of the head
inline constexpr std::chrono::seconds bodyLimit{60};          // from the end of the head to the end of the body
inline constexpr std::size_t bodyCap = 4 * 1024 * 1024;
inline constexpr int maxRequests = 10;  // the first one and nine redirects

// The longest a fetch can take, every request of the redirect chain included; the helper
// checks it once a second, as it does the others.
inline constexpr std::chrono::seconds fetchTimeLimit{120};

// The cause a fetch gives for overstepping fetchTimeLimit.
inline std::string fetchTookTooLong()
{
    return "fetch took longer than " + std::to_string(fetchTimeLimit.count()) + " seconds, redirects included";
}

struct FetchResult {
    Record Value;       // all-empty unless the fetch succeeded
    std::string Error;  // empty on success, else what the fatal line says
    // The failure is a setting of the user's that Error names, and no other cause is sought;
    // the helper's own, never part of its answer.
    bool SettingAtFault = false;
};
