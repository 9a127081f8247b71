// SPDX-License-Identifier: MIT
#pragma once

// Whole files read and written, and text split into lines.

#include <filesystem>
#include <string>
#include <vector>

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

// Replaces the file's content; throws when it cannot be written.
void writeFile(const std::filesystem::path& file, const std::string& text);

// The text's lines, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

// A directory made for this run of the test program under TMPDIR, and handed down through the
// environment to its "threadsafe" death-test children, which run the test again from its start
// and must write where the parent reads. Removed at exit by the process that made it.
const std::string& scratch();

// Made empty for the test, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& name);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
