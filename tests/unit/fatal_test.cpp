// SPDX-License-Identifier: MIT
// The fatal line: its dated format, its controls escaped, and what was written to stdout before
// it surviving the exit.

#include "nowplaying/fatal.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using namespace std::string_literals;

std::tm at(int year, int month, int day, int hour, int minute, int second)
{
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

TEST(FatalLine, Format)
{
    struct Case {
        std::tm time;
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {at(2026, 1, 2, 3, 4, 5), "boom", "2026/01/02 03:04:05 boom\n"},
        {at(2026, 12, 31, 23, 59, 59), "ends in a line feed\n", "2026/12/31 23:59:59 ends in a line feed\n"},
        {at(2026, 6, 7, 13, 0, 0), "two\nlines", "2026/06/07 13:00:00 two\\x0alines\n"},
        {at(2026, 6, 7, 13, 0, 0), "two line feeds\n\n", "2026/06/07 13:00:00 two line feeds\\x0a\n"},
        {at(2026, 6, 7, 0, 0, 0), "", "2026/06/07 00:00:00 \n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatFatalLine(c.time, c.message), c.expected) << c.message;
}

// Whatever the message holds, from the helper, a server or a URL, nothing of it drives the
// terminal the line is printed on; text, non-ASCII included, stays as it is.
TEST(FatalLine, ControlsEscaped)
{
    struct Case {
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"},
        {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
        {"nul \0, tab \t, return \r, del \x7f"s, R"(nul \x00, tab \x09, return \x0d, del \x7f)"},
        // C1 controls as UTF-8: CSI, NEL, the last one; U+00A0 is the first that is not.
        {"\xc2\x9b"
         "31m \xc2\x85 \xc2\x9f \xc2\xa0",
         R"(\u009b31m \u0085 \u009f )"
         "\xc2\xa0"},
        {"Sigur Rós, Hoppípolla, Takk… ♪ 𝄞", "Sigur Rós, Hoppípolla, Takk… ♪ 𝄞"},
        {R"(a backslash \x1b stays)", R"(a backslash \x1b stays)"},
        // Bytes that are no UTF-8: each one escaped, the text after them kept.
        {"lone \x9b"
         "31m",
         R"(lone \x9b31m)"},
        {"overlong \xc0\x9b, \xe0\x82\x9b", R"(overlong \xc0\x9b, \xe0\x82\x9b)"},
        {"surrogate \xed\xa0\x80", R"(surrogate \xed\xa0\x80)"},
        {"beyond U+10FFFF \xf4\x90\x80\x80", R"(beyond U+10FFFF \xf4\x90\x80\x80)"},
        {"Latin-1 m\xe9nage, \xff", R"(Latin-1 m\xe9nage, \xff)"},
        {"cut short \xe2\x80", R"(cut short \xe2\x80)"},
        {"cut by a control \xe2\x1b[2J", R"(cut by a control \xe2\x1b[2J)"},
    };
    const std::tm time = at(2026, 6, 7, 13, 0, 0);
    for (const Case& c : cases)
        EXPECT_EQ(formatFatalLine(time, c.message), "2026/06/07 13:00:00 " + c.expected + "\n") << c.expected;
}

// What was printed before a fatal failure survives it, also when stdout is a file
// (fully buffered) rather than a terminal.
TEST(FatalDeathTest, KeepsStdoutAndEndsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = testing::TempDir() + "fatal_stdout.txt";
    EXPECT_EXIT(
        {
            if (std::freopen(path.c_str(), "w", stdout) == nullptr)
                std::_Exit(2);
            std::cout << "Starting on GUI\n";
            std::printf("buffered");
            fatal("it broke");
        },
        testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} it broke\n$");
    EXPECT_EQ(readFile(path), "Starting on GUI\nbuffered");
}

}  // namespace
