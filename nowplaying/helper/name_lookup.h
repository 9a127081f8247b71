// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the names a fetch connects to, looked up in its one thread before libcurl
// would, and handed to libcurl's cache of names, so that libcurl starts no resolver thread and
// the helper needs none.

#include "fetch_ports.h"

#include <chrono>
#include <string>
#include <vector>

// What ends the helper when a lookup outlasts its bound: glibc's resolver waits on, past any
// signal, so the bound's timer writes Words(the bound's failure) to Descriptor and exits with
// status 1 from its handler.
struct LookupOverrun {
    int Descriptor = -1;
    std::string (*Words)(const std::string& failure) = nullptr;
};

struct LookedUp {
    std::vector<std::string> Entries;  // for CURLOPT_RESOLVE: "HOST:PORT:ADDRESS,[IPV6],..."
    std::string Failure;               // libcurl's words for a name not found, else empty
};

// Looks up each name not already an address, its addresses in getaddrinfo's order, as libcurl
// would sort and try them; the first not found is the failure. Within `bound`, else ends the
// process as `overrun` says with the failure given.
LookedUp lookUpNames(const std::vector<NamedPort>& names, std::chrono::milliseconds bound,
                     const std::string& boundFailure, const LookupOverrun& overrun);
