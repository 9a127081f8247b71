// SPDX-License-Identifier: MIT
// The program's standard streams, and its failure convention.

#include "nowplaying/fatal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

void openStandardStreams()
{
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lower ones are open by now, so open takes exactly this number.
        if (open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY) != stream)
            std::_Exit(1);
    }
}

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
