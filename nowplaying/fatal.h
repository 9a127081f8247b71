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

// "YYYY/MM/DD HH:MM:SS message", ending in exactly one line feed of its own.
std::string formatFatalLine(const std::tm& localTime, std::string_view message);

// Writes the fatal line to stderr and ends the process with status 1, skipping all clean-up.
[[noreturn]] void fatal(std::string_view message);
