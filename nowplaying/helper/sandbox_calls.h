// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the system calls the seccomp filter lets through, each with its reason.

#include <seccomp.h>

#include <vector>

// One rule of the filter: the call, by name, with every condition met (at most libseccomp's
// six), let through, or failed with the errno given.
struct CallRule {
    const char* Name;
    std::vector<scmp_arg_cmp> Conditions = {};
    int Refusal = 0;  // 0: allowed
};

// The calls of a fetch, found by trace, each with its reason.
std::vector<CallRule> fetchCalls();
