// SPDX-License-Identifier: MIT
// statusText: the code and reason phrase of a status line, as the server sent them.

#include "response_head.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusText, FromTheStatusLine)
{
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"HTTP/1.1 503 Service Unavailable\r\n", "503 Service Unavailable"},
        {"HTTP/1.1 404 Not Found", "404 Not Found"},
        {"HTTP/1.1 503 Down for maintenance, back at 5", "503 Down for maintenance, back at 5"},
        {"HTTP/1.0 204 No Content\r\n", "204 No Content"},
        {"HTTP/1.1 503", "503"},
        {"HTTP/1.1 299 ", "299"},
        // The phrase's bytes as they came, controls and bytes beyond ASCII too: the fatal line
        // escapes them as it does every text it shows.
        {"HTTP/1.1 503 \x1b]0;owned\x07 Down\x7f", "503 \x1b]0;owned\x07 Down\x7f"},
        {"HTTP/1.1 503 \xc2\x9bK Down", "503 \xc2\x9bK Down"},
        {"HTTP/1.1 503 \x9bK Down", "503 \x9bK Down"},
        {"HTTP/1.1 503 M\xc3\xa9nage\tfini\xff", "503 M\xc3\xa9nage\tfini\xff"},
        // HTTP/2 and 3 carry no reason phrase: the standard one stands in.
        {"HTTP/2 503 \r\n", "503 Service Unavailable"},
        {"HTTP/2 404", "404 Not Found"},
        {"HTTP/2 204", "204 No Content"},
        {"HTTP/3 418", "418 I'm a teapot"},
        {"HTTP/2 599", "599"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusText(c.line), c.expected) << c.line;
}

}  // namespace
