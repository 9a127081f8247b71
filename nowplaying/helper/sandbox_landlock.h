// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the sandbox's Landlock layer.

#include <cstdint>
#include <string>
#include <vector>

// Landlock, as far as the kernel offers it: reading the files of a fetch, TCP connect to the
// ports given alone, no TCP bind; from ABI 6 no signals or abstract sockets outside the helper.
std::string enterLandlock(const std::vector<std::uint16_t>& connectPorts);
