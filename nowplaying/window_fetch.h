// SPDX-License-Identifier: MIT
#pragma once

// In the window's process: the station is asked through the fetch helper, a small program of
// its own, so that libcurl and OpenSSL never load into this process and the fetch runs while
// the toolkit starts.

#include "nowplaying/record.h"

#include <chrono>
#include <filesystem>

// A helper that is running: its answer is read from Answer, and the reason it could not be
// run, if exec failed, from Started.
struct PendingFetch {
    std::filesystem::path Helper;
    int Process = -1;  // a pidfd, through which the helper is signalled and waited for
    int Answer = -1;
    int Started = -1;
};

// Where the helper is installed, relative to the running program.
std::filesystem::path fetchHelperPath();

// Starts the helper with its standard output on a pipe to this process, standard error
// shared, standard input on /dev/null, and nothing else: no other descriptors, no display or
// session variables, no new privileges. It dies with the thread that starts it. Fatal if it
// cannot be started. Call it while this process has no other thread: between fork and exec
// the child may only make async-signal-safe calls, and a lock held by another thread at the
// fork would stay locked there. It also resets SIGCHLD to its default, so that the helper is
// not reaped behind this process's back.
PendingFetch startFetch(const std::filesystem::path& helper);

// Waits up to `limit` for the helper's answer and returns the station's record. Anything else
// is fatal: a failed fetch with the fetch's own message; a helper that cannot run, dies, ends
// without an answer, answers nonsense or answers too late with a message that says which.
Record readAPI(PendingFetch& fetch, std::chrono::milliseconds limit);
