// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the sandbox's seccomp layer, and what its trap saw.

#include <string>

// The seccomp filter of fetchCalls(), any other call trapped; nothing where the kernel offers no filters.
std::string enterSeccomp();

// For a fetch that failed: "the sandbox refused the system call NAME", naming the first call
// the filter refused for not being one of a fetch's, or empty if it refused none.
std::string sandboxRefusal();
