// SPDX-License-Identifier: MIT
// Stands in for the window's library, with a toolkit that never hands back to the program:
// RP_HUNG_WINDOW=loading hangs as the library loads, =showing in showWindow before it asks
// for the answer.

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void hang()
{
    for (;;)
        pause();
}

bool hangs(std::string_view where)
{
    const char* told = std::getenv("RP_HUNG_WINDOW");
    return told && where == told;
}

__attribute__((constructor)) void load()
{
    if (hangs("loading"))
        hang();
}

}  // namespace

#include <chrono>

struct PendingFetch;

extern "C" int showWindow(PendingFetch&, std::chrono::milliseconds)
{
    if (hangs("showing"))
        hang();
    return 0;
}
