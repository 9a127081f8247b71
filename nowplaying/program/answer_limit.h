// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>

// How long the program waits for the helper's answer. The helper ends itself by
// fetchTimeLimit, give or take its once-a-second check; the margin covers that and its start.
// Its value is in a source file of its own (answer_limit.cpp), which a test build of the
// program replaces; the program hands it to its window's library.
std::chrono::milliseconds answerLimit();
