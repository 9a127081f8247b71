// SPDX-License-Identifier: MIT
#pragma once

// In the program: where its parts are installed, relative to the running program.

#include <filesystem>
#include <string_view>

// The path `relative` leads to from the running program's directory. Fatal, naming `what`,
// if the running program cannot be found.
std::filesystem::path besideProgram(const std::filesystem::path& relative, std::string_view what);
