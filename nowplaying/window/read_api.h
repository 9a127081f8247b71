// SPDX-License-Identifier: MIT
#pragma once

// In the window's library: waits for the fetch helper's answer.

#include "nowplaying/shared/pending_fetch.h"
#include "nowplaying/shared/record.h"

#include <chrono>

// Waits up to `limit` for the helper's answer and returns the station's record. Anything else
// is fatal: a failed fetch with the fetch's own message; a helper that cannot run, dies, ends
// without an answer, answers nonsense or answers too late with a message that says which.
// A failure's message is cut to 64 KiB, saying how many bytes were left out. Once the helper
// has ended, what it wrote on its standard error is written out on this process's, each line
// after the helper's name and with its controls escaped, and this process is dumpable again
// if it was before. The deadline's watch, if any, ends once the whole answer is in.
Record readAPI(PendingFetch& fetch, std::chrono::milliseconds limit);

// readAPI in two steps, so that the window shows a whole record before the helper has exited:
// awaitAnswer returns as soon as the record is in, ending the deadline's watch but leaving the
// helper running (and this process not dumpable) until finishFetch waits for its end, at most
// 2 seconds before ending it, and writes out its standard error. Every other answer it judges
// as readAPI does. finishFetch is fatal if the helper says anything after its record; once
// done, it does nothing.
Record awaitAnswer(PendingFetch& fetch, std::chrono::milliseconds limit);
void finishFetch(PendingFetch& fetch);

// Ends the helper and waits for it, when the program must stop before its answer is read; what
// it wrote on its standard error is written out, as readAPI does. The deadline's watch, if
// any, ends first.
void endFetch(PendingFetch& fetch);
