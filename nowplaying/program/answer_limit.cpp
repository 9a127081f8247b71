// SPDX-License-Identifier: MIT
// How long the program users get waits for the helper's answer.

#include "nowplaying/shared/pending_fetch.h"

std::chrono::milliseconds answerLimit()
{
    return fetchTimeLimit + std::chrono::seconds(5);
}
