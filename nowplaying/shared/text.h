// SPDX-License-Identifier: MIT
#pragma once

// Small helpers on text that more than one side uses.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

// The environment variable's value, or nothing where it is unset.
inline std::optional<std::string> variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The text without the spaces, tabs, carriage returns and line feeds at its ends.
inline std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}
