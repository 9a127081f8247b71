// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the bounds of fetch.h, kept as a request goes through its moments.

#include "exchange.h"

#include <chrono>
#include <string>

// Besides the bounds of fetch.h: a transfer stalls when the next stallBytes, head or body, take
// longer than stallLimit to arrive.
inline constexpr std::chrono::seconds stallLimit{15};
inline constexpr curl_off_t stallBytes = 15;

// Which of our bounds, if any, the transfer has overstepped by now.
std::string overstepped(Exchange& exchange, Clock::time_point now);
