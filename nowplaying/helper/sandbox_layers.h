// SPDX-License-Identifier: MIT
#pragma once

// In the helper: what the sandbox's layers share. sandbox.cpp enters them in order; Landlock
// is sandbox_landlock.cpp, the seccomp filter and its trap sandbox_seccomp.cpp, and the calls
// the filter lets through sandbox_calls.cpp, a table of its own.

#include <seccomp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "cannot enter the sandbox: STEP: the error's text", for the helper's failure answer.
std::string sandboxFailure(std::string_view step, int error);

// Landlock, as far as the kernel offers it: reading the files of a fetch, TCP connect to the
// ports given alone, no TCP bind; from ABI 6 no signals or abstract sockets outside the helper.
std::string enterLandlock(const std::vector<std::uint16_t>& connectPorts);

// The seccomp filter of fetchCalls(), any other call trapped; nothing where the kernel offers no filters.
std::string enterSeccomp();

// One rule of the filter: the call, by name, with every condition met (at most libseccomp's
// six), let through, or failed with the errno given.
struct CallRule {
    const char* Name;
    std::vector<scmp_arg_cmp> Conditions = {};
    int Refusal = 0;  // 0: allowed
};

// The calls of a fetch, found by trace, each with its reason.
std::vector<CallRule> fetchCalls();
