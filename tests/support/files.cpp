// SPDX-License-Identifier: MIT
// Whole files read and written, and text split into lines.

#include "tests/support/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

// Moves whole files between disk and strings in binary mode, so bytes pass unchanged, and cuts
// text at line feeds.
std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open sets the stream's error state too, so this check also covers opening.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\nb\n" gives two lines, since a final line feed adds no empty one.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
