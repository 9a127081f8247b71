// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the one HTTPS request to the station, on libcurl, with its bounds.

#include "nowplaying/fetch.h"

#include <string>
#include <string_view>

inline constexpr const char* stationAddress = "https://api.radioparadise.com/api/now_playing";

// Fetches and decodes what is on air; never ends the process.
FetchResult fetchRecord(const std::string& address);
