// SPDX-License-Identifier: MIT
#pragma once

// In the window's library: the words for a display that the toolkit cannot open, in place of
// the toolkit's abort and its advice to reinstall.

#include <optional>
#include <string>
#include <vector>

// What the toolkit said while it tried to open the display: a message of its own with its
// logging category, or text written straight to standard error (Category empty), as Xlib
// writes a server's refusal.
struct ToolkitMessage {
    std::string Category;
    std::string Text;
};

// The settings by which the toolkit finds the display; nothing for a variable that is unset.
struct DisplaySettings {
    std::optional<std::string> Platform{};  // QT_QPA_PLATFORM
    std::optional<std::string> Display{};
    std::optional<std::string> WaylandDisplay{};
};

DisplaySettings readDisplaySettings();

// "cannot open a display: " with what is missing or at fault and which variable to set,
// then the toolkit's own words in parentheses, if it said any that tell more.
std::string describeNoDisplay(const DisplaySettings& settings, const std::vector<ToolkitMessage>& said);
