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
