// SPDX-License-Identifier: MIT
#pragma once

// Where the program meets its window's library: the library's one export. The window's part is
// a library of its own that links the toolkit (ui/window.cpp), so that the program starts the
// fetch before any of the toolkit's libraries loads.

#include "pending_fetch.h"

#include <chrono>

// The library's one export: builds the window while the helper fetches, fills it with the
// answer, waited for up to `limit` (the program's answerLimit), and shows it until the user
// quits. Returns the program's exit status; a fetch that fails is fatal. The failure's
// functions (fatal.h) are the program's own.
extern "C" [[gnu::visibility("default")]] int showWindow(PendingFetch& fetch, std::chrono::milliseconds limit);

// What the program finds by the name "showWindow" (load_window.h, in the program).
using ShowWindow = decltype(&showWindow);
