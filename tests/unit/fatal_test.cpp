// SPDX-License-Identifier: MIT
// The fatal line: its dated format, and what was written to stdout before it surviving the exit.

#include "nowplaying/fatal.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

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
        {at(2026, 6, 7, 13, 0, 0), "two\nlines", "2026/06/07 13:00:00 two\nlines\n"},
        {at(2026, 6, 7, 0, 0, 0), "", "2026/06/07 00:00:00 \n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatFatalLine(c.time, c.message), c.expected) << c.message;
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
