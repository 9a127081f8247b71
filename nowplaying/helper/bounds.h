// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the bounds of fetch.h, kept as a request goes through its moments.

#include "nowplaying/helper/exchange.h"

#include <string>

// Which of our bounds, if any, the transfer has overstepped by now.
std::string overstepped(Exchange& exchange, Clock::time_point now);
