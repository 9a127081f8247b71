// SPDX-License-Identifier: MIT
#pragma once

// The window's process asks the station through the fetch helper, a small program of its own,
// so that libcurl and OpenSSL never load into the window's process and the fetch runs while
// the toolkit starts.

#include "nowplaying/record.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>

// A helper that is running; its answer is read from Answer.
struct PendingFetch {
    std::filesystem::path Helper;
    pid_t Pid = -1;
    int Answer = -1;
};

// Where the helper is installed, relative to the running program.
std::filesystem::path fetchHelperPath();

// Starts the helper with its standard output on a pipe to this process, standard error
// shared, standard input on /dev/null, and nothing else: no other descriptors, no display or
// session variables, no new privileges. It dies with the thread that starts it. Fatal if it cannot be started.
PendingFetch startFetch(const std::filesystem::path& helper);

// Waits up to `limit` for the helper's answer and returns the record. Anything else is fatal:
// a failed fetch with the fetch's own message; a helper that cannot run, dies, ends without an
// answer, answers nonsense or answers too late with a message that says which.
Record awaitRecord(PendingFetch& fetch, std::chrono::milliseconds limit);
