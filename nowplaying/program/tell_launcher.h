// SPDX-License-Identifier: MIT
#pragma once

// When the program cannot start: the desktop's launcher told, when one started the program, so
// that a failure is seen even with no terminal and the launcher's busy cursor stops at once.

#include <array>
#include <string>
#include <string_view>
#include <vector>

// The ids a desktop's launcher gives a program it starts with startup notification:
// DESKTOP_STARTUP_ID on X11, XDG_ACTIVATION_TOKEN on Wayland.
struct Launch {
    std::string StartupId;
    std::string ActivationToken;
};

// Keeps the launcher's ids before the toolkit starts, which takes them out of the environment,
// and has fatal tell the launcher. Call it in main, before anything else can clear them.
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
