// SPDX-License-Identifier: MIT
// The program's failure convention: one dated line on standard error, then status 1.

#include "fatal.h"

#include <array>
#include <cstdio>
#include <cstdlib>

std::string formatFatalLine(const std::tm& localTime, std::string_view message)
{
    std::array<char, 32> stamp{};
    const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &localTime);
    std::string line(stamp.data(), length);
    line += message;
    if (!line.ends_with('\n'))
        line += '\n';
    return line;
}

void fatal(std::string_view message)
{
    const std::time_t now = std::time(nullptr);
    std::tm localTime{};
    localtime_r(&now, &localTime);
    const std::string line = formatFatalLine(localTime, message);

    // What stdout already holds must survive, even when it is a pipe or a file.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}
