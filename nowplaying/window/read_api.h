// SPDX-License-Identifier: MIT
#pragma once

// In the window's library: waits for the fetch helper's answer.

#include "pending_fetch.h"
#include "record.h"

#include <chrono>

// Waits up to `limit` for the helper's answer and returns the station's record as soon as it is
// in, ending the deadline's watch but leaving the helper running (and this process not
// dumpable), so that the window shows a whole record before the helper has exited. Anything
// else is fatal: a failed fetch with the fetch's own message; a helper that cannot run, dies,
// ends without an answer, answers nonsense or answers too late with a message that says which.
// A failure's message is cut to 64 KiB, saying how many bytes were left out.
Record readAPI(PendingFetch& fetch, std::chrono::milliseconds limit);

// Waits for the helper's end, at most 2 seconds before ending it; then writes out what it wrote
// on its standard error, each line after the helper's name and with its controls escaped, and
// makes this process dumpable again if it was before. Fatal if the helper says anything after
// its record; once done, it does nothing.
void finishFetch(PendingFetch& fetch);

// Ends the helper and waits for it, when the program must stop before its answer is read; what
// it wrote on its standard error is written out, as finishFetch does. The deadline's watch, if
// any, ends first.
void endFetch(PendingFetch& fetch);
