// SPDX-License-Identifier: MIT
#pragma once

// The fetch helper while it runs, as the program starts it (start_helper.h) and the window's
// library waits for its answer (read_api.h).

#include "fetch.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

// A helper that is running: its answer is read from Answer, what it writes on its standard
// error from Errors, and the errno of a failed exec from ExecError.
struct PendingFetch {
    std::filesystem::path Helper;
    int Process = -1;  // a pidfd, through which the helper is signalled and waited for
    int Answer = -1;
    int Errors = -1;
    int ExecError = -1;                 // a close-on-exec pipe: closed unread once exec succeeds
    std::string CapturedErrors;         // its standard error so far, up to a bound
    std::size_t DroppedErrorBytes = 0;  // and how many bytes beyond the bound were dropped
    bool WasDumpable = false;           // this process, before the helper was started
    std::jthread Watch;                 // the deadline's, until the answer is in (watchFetch)
    // Set once the window's library waits for the answer: until then, at the deadline, it is
    // the toolkit that holds the program.
    std::shared_ptr<std::atomic<bool>> Awaited = std::make_shared<std::atomic<bool>>(false);
};

// How the fatal lines name the helper.
std::string describeHelper(const PendingFetch& fetch);

// Sends the signal to the process of the pidfd, which names it until it is reaped, never another
// process; as kill does.
int signalPidfd(int pidfd, int signal);
