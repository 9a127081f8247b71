// SPDX-License-Identifier: MIT
#pragma once

// In the program: the window's part, a library of its own that links the toolkit.

#include "show_window.h"

// Loads the library from where it is installed, relative to the running program, and finds
// its showWindow. Fatal if either cannot be done.
ShowWindow loadWindow();
