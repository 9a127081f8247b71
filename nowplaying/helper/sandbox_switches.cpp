// SPDX-License-Identifier: MIT
// In the helper users get: the sandbox as the kernel offers it, with nothing to switch.

#include "sandbox_switches.h"

bool sandboxSwitchedOff()
{
    return false;
}

long landlockAbiToUse(long kernelAbi)
{
    return kernelAbi;
}

void onceConfined() { }
