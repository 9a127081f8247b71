// SPDX-License-Identifier: MIT
#pragma once

// The window's part of the program, a library of its own that links the toolkit, so that the
// program starts the fetch before any of the toolkit's libraries loads.

#include "nowplaying/window_fetch.h"

// In the library: builds the window while the helper fetches, fills it with the answer and
// shows it until the user quits. Returns the program's exit status; a fetch that fails is fatal.
extern "C" int showWindow(PendingFetch& fetch);

using ShowWindow = int (*)(PendingFetch&);

// In the program: loads the library from where it is installed, relative to the running
// program, and finds its showWindow. Fatal if either cannot be done.
ShowWindow loadWindow();
