// SPDX-License-Identifier: MIT
#include "program_path.h"

#include "fatal.h"

#include <string>
#include <system_error>

// Resolves the kernel's link to the running executable, so the working directory does not affect
// the result.
std::filesystem::path besideProgram(const std::filesystem::path& relative, std::string_view what)
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        fatal("cannot find " + std::string(what) + ": /proc/self/exe: " + error.message());
    // Works on the text alone, without checking that the file exists: /opt/bin/app with
    // ../lib/w.so gives /opt/lib/w.so.
    return (program.parent_path() / relative).lexically_normal();
}
