// SPDX-License-Identifier: MIT
#pragma once

// The fuzz targets' assertion: aborting makes libFuzzer keep the input as a crash.

#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}
