// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the system calls the seccomp filter lets through, each with its reason.

#include <seccomp.h>

#include <cstdint>
#include <string>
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

// Adds fetchCalls() as rules to a filter of `architecture` (a SCMP_ARCH_ token) whose default
// action is `unlisted`. Empty, or the failure naming the rule that libseccomp refused.
std::string addFetchRules(scmp_filter_ctx filter, std::uint32_t unlisted, std::uint32_t architecture);
