// SPDX-License-Identifier: MIT
// In the test build of the program: a deadline of 2 seconds, so that the rows that wait for it
// take seconds rather than minutes. Nothing else differs from the program users get.

#include "answer_limit.h"

std::chrono::milliseconds answerLimit()
{
    return std::chrono::seconds(2);
}
