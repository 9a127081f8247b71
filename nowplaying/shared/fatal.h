// SPDX-License-Identifier: MIT
#pragma once

// The program's standard streams, and its failure convention: one dated line on standard
// error, then status 1. The program lends these to its window's library (fatal.exports), so
// that the process has one copy of them: one saved standard error, one launch, one line.

#include <ctime>
#include <string>
#include <string_view>

// Opens on /dev/null whichever of standard input, output and error is closed, so that no
// descriptor the program opens later takes one of their numbers and receives what is meant
// for them; and keeps a copy of standard error, where the fatal line goes even while the
// window's library points descriptor 2 elsewhere. Call it first thing in main.
void openStandardStreams();

// How the terminal or log that reads standard error takes the bytes from 0x80 up: as UTF-8, or
// as characters of one byte each, where 0x80 to 0x9F are C1 controls (0x9B is CSI).
enum class Charset { Utf8, EightBit };

// The character set of the locale that the environment names (LC_ALL, else LC_CTYPE, else
// LANG), as setlocale(LC_CTYPE, "") would take it, but without setting this process's locale.
// EightBit unless it is UTF-8, also where that locale is not installed and the C locale
// stands. Read once, on the first call.
[[gnu::visibility("default")]] Charset localeCharset();

// The text with nothing in it that a terminal would act on. C0 controls (line feeds and tabs
// among them) and DEL always become \xNN. In UTF-8, C1 controls (U+0080 to U+009F) become
// \u00NN, and each byte that is no part of valid UTF-8 \xNN, since a terminal may take a lone
// byte 0x80 to 0x9F as a C1 control; all else, non-ASCII text included, is kept as it is. In
// any other character set, every byte from 0x80 up becomes \xNN. Unicode's bidirectional
// controls and its line and paragraph separators, which make a line read otherwise than its
// bytes, become \uNNNN; a backslash becomes \\, so that no text can pass for an escape.
[[gnu::visibility("default")]] std::string escapeControls(std::string_view text, Charset charset);

// "YYYY/MM/DD HH:MM:SS message", the message's controls escaped, ending in exactly one line
// feed: a final line feed of the message's own is that one.
std::string formatFatalLine(const std::tm& localTime, std::string_view message, Charset charset);

// Writes the text to the standard error kept by openStandardStreams, giving up on what is
// left after 2 seconds, so that a reader that never reads holds no one.
[[gnu::visibility("default")]] void writeStandardError(std::string_view text);

// Writes the fatal line to that standard error, escaped for localeCharset(), and ends the
// process with status 1, skipping all clean-up. Of threads that call it at once, one writes its
// line; the others wait for the end. When a desktop's launcher started the program, it is told
// too (start_failure.h), within 2 seconds at most: the process then ends, whatever the bus or
// the X server do.
[[noreturn, gnu::visibility("default")]] void fatal(std::string_view message);
