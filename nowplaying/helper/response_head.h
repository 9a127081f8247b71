// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the rules of a response head: status line, reason phrase, headers, Content-Length.

#include <optional>
#include <string>
#include <string_view>

struct Exchange;

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix);

// The value of a header line, when the header has the name given in lower case.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view lowerName);

// Content-Length holds one decimal number, or a list of them (RFC 9112 section 6.3), which
// must then all be the same. Items that are no number are left to libcurl, which refuses a
// value made of nothing else.
void noteContentLength(Exchange& exchange, std::string_view value);

int statusCode(std::string_view statusLine);

// The status text of a response head: the code, a space and the reason phrase as the
// server sent it. HTTP/2 and later carry no phrase, so the standard one stands in.
std::string statusText(std::string_view statusLine);

bool isRedirect(int code);
