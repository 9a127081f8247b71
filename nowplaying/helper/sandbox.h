// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the confinement it enters before it sends or reads a byte of the network,
// so that a station that takes over the helper can do little more than finish the fetch.

#include "sandbox_seccomp.h"  // sandboxRefusal, for a failed fetch's answer

#include <cstdint>
#include <string>
#include <vector>

// Sets no_new_privs, then Landlock (reading the files a fetch reads, TCP connect to the ports
// given alone, no TCP listening, no signals or abstract sockets outside the helper) and a
// seccomp filter, each as far as the kernel offers it. Call it with no other thread running.
// Empty when it is in force, or when the kernel offers neither layer; else which step failed,
// for the helper's failure answer.
std::string enterSandbox(const std::vector<std::uint16_t>& connectPorts);
