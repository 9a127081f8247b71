// SPDX-License-Identifier: MIT
// Whole files read and written, and text split into lines.

#include "tests/support/files.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

const char* const scratchVariable = "RP_TEST_SCRATCH";

fs::path madeDirectory(const std::string& name)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = fs::path(base != nullptr && *base != '\0' ? base : "/tmp") / ("rp-" + name + ".XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern);
    return pattern;
}

// Removes the scratch directory at exit, in the process that made it alone.
struct Owner {
    fs::path directory;
    pid_t maker = 0;
    ~Owner()
    {
        std::error_code ignored;
        if (maker == getpid())
            fs::remove_all(directory, ignored);
    }
};

}  // namespace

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

const std::string& scratch()
{
    static Owner owner;
    static const std::string directory = [] {
        if (const char* inherited = std::getenv(scratchVariable); inherited != nullptr && *inherited != '\0')
            return std::string(inherited);
        owner.directory = madeDirectory("test");
        owner.maker = getpid();
        setenv(scratchVariable, owner.directory.c_str(), 1);
        return owner.directory.string();
    }();
    return directory;
}

TempDir::TempDir(const std::string& name)
    : path_(madeDirectory(name))
{ }

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}
