// SPDX-License-Identifier: MIT
#pragma once

// The fetch's bounds in the tests: each a second or two, so that a row that waits on one ends
// in a few seconds. The stand-in servers' slow answers are timed to fall within these; one row
// per bound keeps the shipped value, labelled slow.

#include "fetch.h"

#include <chrono>

inline constexpr FetchBounds testBounds{
    .Connect = std::chrono::seconds(2),
    .Handshake = std::chrono::seconds(1),
    .ResponseHead = std::chrono::seconds(2),
    .Body = std::chrono::seconds(2),
    .Stall = std::chrono::seconds(1),
    .Fetch = std::chrono::seconds(3),
};
