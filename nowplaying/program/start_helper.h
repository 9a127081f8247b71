// SPDX-License-Identifier: MIT
#pragma once

// The station is asked through the fetch helper, a small program of its own, so that libcurl
// and OpenSSL never load into the program and the fetch runs while the toolkit
// starts. The program starts the helper and watches its deadline; the window's library waits
// for its answer (read_api.h).

#include "pending_fetch.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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

// Watches the fetch's deadline from a thread of its own, so that it holds whatever this
// process's main thread is doing then, in the toolkit's start or anywhere else: unless readAPI
// has had the helper's whole answer by `limit` from now, the helper is ended, and the process
// with the fatal line of a fetch that overstepped fetchTimeLimit; or, when the helper had ended
// or answered but the window's library had not yet asked for it, with the line of a toolkit
// that did not open its window in time. Fatal if it cannot be started.
void watchFetch(PendingFetch& fetch, std::chrono::milliseconds limit);
