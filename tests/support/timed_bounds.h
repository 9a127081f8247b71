// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// On an emulated machine (RP_TESTS_EMULATED) the work around a bound takes many times its own
// time: a timed upper bound is not offered there, while the outcome and lower bounds still are.
inline bool timedBoundsOffered()
{
    return std::getenv("RP_TESTS_EMULATED") == nullptr;
}

#define SKIP_UNLESS_TIMED_BOUNDS_OFFERED()                                                                             \
    if (!timedBoundsOffered())                                                                                         \
    GTEST_SKIP() << "not offered here: the upper bound is timed, on an emulated machine"
