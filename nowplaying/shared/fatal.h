// SPDX-License-Identifier: MIT
#pragma once

// The program's standard streams, and its failure convention: one dated line on standard
// error, then status 1. The program lends these to its window's library (fatal.exports), so
// that the process has one copy of them: one saved standard error, one notice, one line.

#include "escape.h"

#include <ctime>
#include <string>
#include <string_view>

// Opens on /dev/null whichever of standard input, output and error is closed, so that no
// descriptor the program opens later takes one of their numbers and receives what is meant
// for them; and keeps a copy of standard error, where the fatal line goes even while the
// window's library points descriptor 2 elsewhere. Call it first thing in main.
void openStandardStreams();

// "YYYY/MM/DD HH:MM:SS message", the message's controls escaped, ending in exactly one line
// feed: a final line feed of the message's own is that one.
std::string formatFatalLine(const std::tm& localTime, std::string_view message, Charset charset);

// Writes the text to the standard error kept by openStandardStreams, giving up on what is
// left after 2 seconds, so that a reader that never reads holds no one.
[[gnu::visibility("default")]] void writeStandardError(std::string_view text);

// What fatal does after the line, given its message: the program tells the desktop's launcher
// (tell_launcher.h). Set once, before any other thread starts.
using FatalNotice = void (*)(std::string_view message);
void setFatalNotice(FatalNotice notice);

// Writes the fatal line to that standard error, escaped for localeCharset(), and ends the
// process with status 1, skipping all clean-up. Of threads that call it at once, one writes its
// line; the others wait for the end. Then the notice, if one is set, is given within 2 seconds
// at most: the process ends at that bound, whatever the notice waits on.
[[noreturn, gnu::visibility("default")]] void fatal(std::string_view message);
