// SPDX-License-Identifier: MIT
// How long the program users get waits for the helper's answer.

#include "answer_limit.h"

#include "fetch.h"

std::chrono::milliseconds answerLimit()
{
    return fetchTimeLimit + std::chrono::seconds(5);
}
