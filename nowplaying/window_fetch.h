// SPDX-License-Identifier: MIT
#pragma once

// The station is asked through the fetch helper, a small program of its own, so that libcurl
// and OpenSSL never load into the window's process and the fetch runs while the toolkit
// starts. The program starts the helper (window_fetch.cpp); the window's library waits for
// its answer (read_api.cpp).

#include "nowplaying/record.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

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
};

// How the fatal lines name the helper.
inline std::string describeHelper(const std::filesystem::path& helper)
{
    return "fetch helper \"" + helper.string() + "\"";
}

// Where the helper is installed, relative to the running program.
std::filesystem::path fetchHelperPath();

// Starts the helper with its standard output and standard error on pipes to this process,
// standard input on /dev/null, and nothing else: no other descriptors, only the environment
// variables that the fetch reads (and those named in alsoHandedOn), no controlling terminal (a session of its own), no
// capabilities, no new privileges. It dies with the thread that starts it. While it lives,
// this process is not dumpable, so that the helper cannot open its /proc files. Fatal if it
// cannot be started. Call it while this process has no other thread: between fork and exec
// the child may only make async-signal-safe calls, and a lock held by another thread at the
// fork would stay locked there. It also resets SIGCHLD to its default, so that the helper is
// not reaped behind this process's back.
PendingFetch startFetch(const std::filesystem::path& helper, const std::vector<std::string>& alsoHandedOn = {});

// Waits up to `limit` for the helper's answer and returns the station's record. Anything else
// is fatal: a failed fetch with the fetch's own message; a helper that cannot run, dies, ends
// without an answer, answers nonsense or answers too late with a message that says which.
// Once the helper has ended, what it wrote on its standard error is written out on this
// process's, each line after the helper's name and with its controls escaped, and this
// process is dumpable again if it was before.
Record readAPI(PendingFetch& fetch, std::chrono::milliseconds limit);

// readAPI in two steps, so that the window shows a whole record before the helper has exited:
// awaitAnswer returns as soon as the record is in, leaving the helper running (and this
// process not dumpable) until finishFetch waits for its end, at most 2 seconds before ending
// it, and writes out its standard error. Every other answer it judges as readAPI does.
// finishFetch is fatal if the helper says anything after its record; once done, it does nothing.
Record awaitAnswer(PendingFetch& fetch, std::chrono::milliseconds limit);
void finishFetch(PendingFetch& fetch);

// Ends the helper and waits for it, when the program must stop before its answer is read; what
// it wrote on its standard error is written out, as readAPI does.
void endFetch(PendingFetch& fetch);
