// SPDX-License-Identifier: MIT
#pragma once

// When the program cannot start: the words for a display that cannot be opened, and the
// desktop's launcher told, when one started the program, so that a failure is seen even with
// no terminal and the launcher's busy cursor stops at once.

#include <array>
#include <optional>
#include <string>
#include <string_view>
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

[[gnu::visibility("default")]] DisplaySettings readDisplaySettings();

// "cannot open a display: " with what is missing or at fault and which variable to set,
// then the toolkit's own words in parentheses, if it said any that tell more.
[[gnu::visibility("default")]] std::string describeNoDisplay(const DisplaySettings& settings,
                                                             const std::vector<ToolkitMessage>& said);

// The ids a desktop's launcher gives a program it starts with startup notification:
// DESKTOP_STARTUP_ID on X11, XDG_ACTIVATION_TOKEN on Wayland.
struct Launch {
    std::string StartupId;
    std::string ActivationToken;
};

// Keeps the launcher's ids before the toolkit starts, which takes them out of the environment.
// Call it in main, before anything else can clear them.
void rememberLaunch();

// The message as a notification's body, which servers may read as markup: controls escaped as
// in the fatal line, and &, < and > as entities.
std::string notificationBody(std::string_view message);

// The startup-notification message that ends the launch of that id.
std::string startupRemoveMessage(std::string_view startupId);

// The message as the X client messages carry it: in 20-byte pieces, ending in a NUL.
std::vector<std::array<char, 20>> startupMessagePieces(std::string_view message);

// When a launcher started the program: shows the message as a desktop notification, through
// the session bus where a notification server is there, and meanwhile ends its startup
// notification.
// Nothing otherwise. Only for a failure: it loads libdbus and libxcb by name. It may wait on
// either; fatal bounds it.
void tellLauncher(std::string_view message);
