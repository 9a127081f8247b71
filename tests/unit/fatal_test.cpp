// SPDX-License-Identifier: MIT
// The fatal line: its dated format, its controls escaped for the locale's character set, and
// what was written to stdout before it surviving the exit.

#include "fatal.h"
#include "tests/support/files.h"
#include "tests/support/moment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

using namespace std::string_literals;

constexpr auto at = moment;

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
        for (const Charset charset : {Charset::Utf8, Charset::EightBit})
            EXPECT_EQ(formatFatalLine(c.time, c.message, charset), c.expected) << c.message;
}

// Whatever the message holds, from the helper, a server or a URL, nothing of it drives the
// terminal the line is printed on. In UTF-8, text, non-ASCII included, stays as it is; in any
// other character set a terminal takes each byte from 0x80 up as a character of its own, and
// 0x80 to 0x9F as C1 controls, so every one of them is escaped.
TEST(FatalLine, ControlsEscaped)
{
    struct Case {
        std::string message;
        std::string utf8;
        std::string eightBit;
    };
    const Case cases[] = {
        {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)", R"(\x1b]0;owned\x07)"},
        {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)", R"(\x1b[2J\x1b[H)"},
        {"nul \0, tab \t, return \r, del \x7f"s, R"(nul \x00, tab \x09, return \x0d, del \x7f)",
         R"(nul \x00, tab \x09, return \x0d, del \x7f)"},
        // C1 controls as UTF-8: CSI, NEL, the last one; U+00A0 is the first that is not.
        {"\xc2\x9b"
         "31m \xc2\x85 \xc2\x9f \xc2\xa0",
         R"(\u009b31m \u0085 \u009f )"
         "\xc2\xa0",
         R"(\xc2\x9b31m \xc2\x85 \xc2\x9f \xc2\xa0)"},
        // Û is C3 9B, and 9B is CSI to a terminal of eight bits.
        {"Sigur Rós, Hoppípolla, Takk… ♪ 𝄞 Û[2J", "Sigur Rós, Hoppípolla, Takk… ♪ 𝄞 Û[2J",
         R"(Sigur R\xc3\xb3s, Hopp\xc3\xadpolla, Takk\xe2\x80\xa6 \xe2\x99\xaa \xf0\x9d\x84\x9e \xc3\x9b[2J)"},
        // A backslash of the text's own is doubled: it cannot pass for one of the escapes.
        {R"(a backslash \x1b doubled)", R"(a backslash \\x1b doubled)", R"(a backslash \\x1b doubled)"},
        // Bidirectional controls and the separators that look like a second line, each of the set
        // and the ends of its ranges; U+202F and U+2065, just outside them, stay as they are.
        {"\u202eevil.example \u061c \u200e \u200f \u202a \u202d \u2066 \u2069 \u2028 \u2029 \u202f \u2065",
         R"(\u202eevil.example \u061c \u200e \u200f \u202a \u202d \u2066 \u2069 \u2028 \u2029 )"
         "\u202f \u2065",
         R"(\xe2\x80\xaeevil.example \xd8\x9c \xe2\x80\x8e \xe2\x80\x8f \xe2\x80\xaa \xe2\x80\xad \xe2\x81\xa6 )"
         R"(\xe2\x81\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5)"},
        // Bytes that are no UTF-8: each one escaped, the text after them kept.
        {"lone \x9b"
         "31m",
         R"(lone \x9b31m)", R"(lone \x9b31m)"},
        {"overlong \xc0\x9b, \xe0\x82\x9b", R"(overlong \xc0\x9b, \xe0\x82\x9b)", R"(overlong \xc0\x9b, \xe0\x82\x9b)"},
        {"surrogate \xed\xa0\x80", R"(surrogate \xed\xa0\x80)", R"(surrogate \xed\xa0\x80)"},
        {"beyond U+10FFFF \xf4\x90\x80\x80", R"(beyond U+10FFFF \xf4\x90\x80\x80)",
         R"(beyond U+10FFFF \xf4\x90\x80\x80)"},
        {"Latin-1 m\xe9nage, \xff", R"(Latin-1 m\xe9nage, \xff)", R"(Latin-1 m\xe9nage, \xff)"},
        {"cut short \xe2\x80", R"(cut short \xe2\x80)", R"(cut short \xe2\x80)"},
        {"cut by a control \xe2\x1b[2J", R"(cut by a control \xe2\x1b[2J)", R"(cut by a control \xe2\x1b[2J)"},
    };
    const std::tm time = at(2026, 6, 7, 13, 0, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(formatFatalLine(time, c.message, Charset::Utf8), "2026/06/07 13:00:00 " + c.utf8 + "\n") << c.utf8;
        EXPECT_EQ(formatFatalLine(time, c.message, Charset::EightBit), "2026/06/07 13:00:00 " + c.eightBit + "\n")
            << c.eightBit;
    }
}

// The locale that the environment names decides, as the C library reads it: LC_ALL, else
// LC_CTYPE, else LANG. The process's own locale stays the C library's "C" meanwhile.
TEST(FatalDeathTest, EscapesForTheCharacterSetOfTheLocaleNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
        const char* shown;
    };
    const char* const utf8 = "Sigur Rós \\u009b2J";
    const char* const eightBit = R"(Sigur R\xc3\xb3s \xc2\x9b2J)";
    const Case cases[] = {
        {"UTF-8", {{"LC_ALL", "C.UTF-8"}}, utf8},
        {"C, as LANG", {{"LANG", "C"}}, eightBit},
        {"POSIX", {{"LC_ALL", "POSIX"}}, eightBit},
        {"nothing named", {}, eightBit},
        {"ISO-8859-1", {{"LOCPATH", RP_LOCALES}, {"LC_ALL", "en_US.ISO-8859-1"}}, eightBit},
        {"LC_CTYPE over LANG", {{"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}}, utf8},
        {"LC_ALL over LC_CTYPE", {{"LC_CTYPE", "C.UTF-8"}, {"LC_ALL", "C"}}, eightBit},
        // Not installed: the C library would stay in "C", and so would the toolkit.
        {"UTF-8 not installed", {{"LC_ALL", "xx_NOWHERE.UTF-8"}}, eightBit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch() + "/locale-stderr";
        EXPECT_EXIT(
            {
                for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LOCPATH"})
                    unsetenv(name);
                for (const auto& [name, value] : c.variables)
                    setenv(name, value, 1);
                localeCharset();
                if (std::strcmp(std::setlocale(LC_CTYPE, nullptr), "C") != 0)
                    std::_Exit(2);
                const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (file < 0 || dup2(file, STDERR_FILENO) != STDERR_FILENO)
                    std::_Exit(3);
                fatal("Sigur Rós \xc2\x9b"
                      "2J");
            },
            testing::ExitedWithCode(1), "");
        const std::string line = readFile(path);
        ASSERT_GT(line.size(), 20u) << line;
        EXPECT_EQ(line.substr(20), std::string(c.shown) + "\n");
    }
}

// What was printed before a fatal failure survives it, also when stdout is a file
// (fully buffered) rather than a terminal.
TEST(FatalDeathTest, KeepsStdoutAndEndsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = scratch() + "/stdout";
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

// Standard output and standard error on pipes that are full and that no one reads, as a
// stuck log would leave them: each write gives up at its bound, and the process still ends.
TEST(FatalDeathTest, EndsWhenNoOneReadsItsStreams)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
                int ends[2];
                if (pipe2(ends, O_NONBLOCK) != 0)
                    std::_Exit(2);
                const std::string block(4096, 'x');
                while (write(ends[1], block.data(), block.size()) > 0) { }
                if (fcntl(ends[1], F_SETFL, 0) != 0 || dup2(ends[1], stream) != stream)
                    std::_Exit(3);
            }
            std::printf("buffered");
            fatal("no one reads this");
        },
        testing::ExitedWithCode(1), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
