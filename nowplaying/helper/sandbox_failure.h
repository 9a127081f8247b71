// SPDX-License-Identifier: MIT
#pragma once

// In the helper: how each of the sandbox's layers tells the step that failed. sandbox.cpp enters
// the layers in order: Landlock (sandbox_landlock.h), then the seccomp filter and its trap
// (sandbox_seccomp.h) of the calls in sandbox_calls.h, a table of its own.

#include <cstring>
#include <string>
#include <string_view>

// "cannot enter the sandbox: STEP: the error's text", for the helper's failure answer.
inline std::string sandboxFailure(std::string_view step, int error)
{
    return "cannot enter the sandbox: " + std::string(step) + ": " + std::strerror(error);
}
