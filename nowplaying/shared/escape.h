// SPDX-License-Identifier: MIT
#pragma once

// Text made safe for a terminal or a log: nothing in it that a reader would act on. The fatal
// line, the helper's own words and the desktop notification are all escaped so.

#include <string>
#include <string_view>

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
