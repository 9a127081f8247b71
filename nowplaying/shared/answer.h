// SPDX-License-Identifier: MIT
#pragma once

// The fetch helper's answer to the program: the record, or the message of the
// failure. Each item is a netstring ("<length>:<bytes>,"), so texts carry any bytes, line
// feeds and NULs included:
//   record:  "6:record," then the time in decimal, then Artist, Title, Album, Year, Cover
//   failure: "7:failure," then the message

#include "fetch.h"

#include <cstddef>
#include <string>
#include <string_view>

// A record's texts hold at most three bytes for each byte of the body they were decoded from
// (an invalid byte becomes U+FFFD), and the body is capped; so is an answer.
inline constexpr std::size_t answerCap = 3 * bodyCap + 4096;

std::string encodeAnswer(const FetchResult& result);

struct DecodedAnswer {
    FetchResult Result;
    std::string Malformed;  // empty for a well-formed answer, else what is wrong with it
};

DecodedAnswer decodeAnswer(std::string_view answer);

// Whether the answer so far is a whole record, every item in and nothing after them: the window
// can take it without waiting for the helper to close its pipe, which it does only by exiting.
bool wholeRecord(std::string_view answer);
