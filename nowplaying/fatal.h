// SPDX-License-Identifier: MIT
#pragma once

// The program's standard streams, and its failure convention: one dated line on standard
// error, then status 1.

#include <ctime>
#include <string>
#include <string_view>

// Opens on /dev/null whichever of standard input, output and error is closed, so that no
// descriptor the program opens later takes one of their numbers and receives what is meant
// for them. Call it first thing in main.
void openStandardStreams();

// The text with nothing in it that a terminal would act on: C0 controls (line feeds and tabs
// among them) and DEL as \xNN, C1 controls (U+0080 to U+009F) as \u00NN, and each byte that is
// no part of valid UTF-8 as \xNN, since a terminal may take a lone byte 0x80 to 0x9F as a C1
// control. All else, non-ASCII text and backslashes included, is kept as it is.
std::string escapeControls(std::string_view text);

// "YYYY/MM/DD HH:MM:SS message", the message's controls escaped, ending in exactly one line
// feed: a final line feed of the message's own is that one.
std::string formatFatalLine(const std::tm& localTime, std::string_view message);

// Writes the fatal line to stderr and ends the process with status 1, skipping all clean-up.
// When a desktop's launcher started the program, it is told too (start_failure.h).
[[noreturn]] void fatal(std::string_view message);
