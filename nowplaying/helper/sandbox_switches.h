// SPDX-License-Identifier: MIT
#pragma once

// In the helper: what the sandbox asks before it confines the helper. The helper users get
// links sandbox_switches.cpp, where nothing can switch anything; a test build of the helper
// links a unit of its own, so that one kernel can stand in for older ones.

// True to leave the helper unconfined.
bool sandboxSwitchedOff();

// The Landlock ABI to work with, given the kernel's: at most that, 0 for none.
long landlockAbiToUse(long kernelAbi);

// Called once the seccomp filter is in force, before the fetch.
void onceConfined();
