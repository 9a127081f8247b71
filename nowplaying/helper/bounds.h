// SPDX-License-Identifier: MIT
#pragma once

// In the helper: a fetch's bounds (fetch.h), kept as a request goes through its moments.

#include "exchange.h"

#include <chrono>
#include <string>

// A transfer stalls when the next stallBytes, head or body, take longer than the Stall bound.
inline constexpr curl_off_t stallBytes = 15;

// Which of the exchange's bounds, if any, the transfer has overstepped by now.
std::string overstepped(Exchange& exchange, Clock::time_point now);
