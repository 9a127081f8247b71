// SPDX-License-Identifier: MIT
// A failed start's words: the display that cannot be opened, the notification's body and the
// message that ends a launch's busy cursor.

#include "no_display.h"
#include "tell_launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// What Qt 6 says when no platform plugin could be initialized, around the given messages.
std::vector<ToolkitMessage> said(std::vector<ToolkitMessage> before, const std::string& plugin)
{
    // The pair goes after the messages given, so a row's own messages keep their place ahead of
    // it. Where a connection failure comes first, the expected line quotes that failure and leaves
    // the pair out; the row with nothing before the pair expects both of its messages in full.
    before.push_back({"qt.qpa.plugin",
                      "Could not load the Qt platform plugin \"" + plugin + "\" in \"\" even though it was found."});
    // Added whichever plugin is named, so the wayland rows carry this advice about xcb too, and
    // their expected lines must not show it.
    before.push_back({"qt.qpa.plugin",
                      "From 6.5.0, xcb-cursor0 or libxcb-cursor0 is needed to load the Qt xcb "
                      "platform plugin."});
    return before;
}

// Each row gives the display settings and the toolkit's messages, in the order they came, and
// expects the whole line. An empty DISPLAY reads as an unset one. Quoted messages lose the white
// space at their end, as "could not connect to display " does, and are joined by "; ". With
// neither display set, the message is not quoted at all.
TEST(NoDisplay, NamesWhatIsMissingAndWhatToSet)
{
    struct Case {
        DisplaySettings settings;
        // Shares its name with the helper above; the calls in the table still reach the function,
        // since the member's name is in scope only inside the struct.
        std::vector<ToolkitMessage> said;
        const char* expected;
    };
    const Case cases[] = {
        {{},
         said({{"qt.qpa.xcb", "could not connect to display "}}, "xcb"),
         "cannot open a display: DISPLAY and WAYLAND_DISPLAY are unset"},
        {{.Display = ""}, {}, "cannot open a display: DISPLAY and WAYLAND_DISPLAY are unset"},
        {{.Display = ":97"},
         said({{"qt.qpa.xcb", "could not connect to display :97"}}, "xcb"),
         "cannot open a display: cannot connect to the X server at DISPLAY=:97 (could not connect to display :97)"},
        // Xlib writes a server's refusal itself, before the toolkit says anything.
        {{.Display = ":93"},
         said({{"", "Authorization required, but no authorization protocol specified\n\n"},
               {"qt.qpa.xcb", "could not connect to display :93"}},
              "xcb"),
         "cannot open a display: cannot connect to the X server at DISPLAY=:93 (Authorization required, but no "
         "authorization protocol specified; could not connect to display :93)"},
        {{.Platform = "wayland", .Display = ":0"},
         said({{"default", "Failed to create wl_display (No such file or directory)"}}, "wayland"),
         "cannot open a display: QT_QPA_PLATFORM=wayland, but WAYLAND_DISPLAY is unset (Failed to create wl_display "
         "(No such file or directory))"},
        {{.Platform = "wayland", .WaylandDisplay = "wayland-9"},
         {},
         "cannot open a display: QT_QPA_PLATFORM=wayland, but no Wayland compositor answers at "
         "WAYLAND_DISPLAY=wayland-9"},
        // X11 tried alone though a compositor's socket is named: the setting that would use it.
        {{.WaylandDisplay = "wayland-1"},
         said({{"qt.qpa.xcb", "could not connect to display "}}, "xcb"),
         "cannot open a display: DISPLAY is unset; for the Wayland compositor at WAYLAND_DISPLAY=wayland-1, set "
         "QT_QPA_PLATFORM=wayland (could not connect to display)"},
        // Both tried, as a Wayland session has it.
        {{.WaylandDisplay = "wayland-1"},
         said(
             [] {
                 // Built in steps because the order matters: the wayland failure and its pair,
                 // then the xcb failure, then the pair that the outer call adds. Of these six
                 // messages the line quotes the two failures alone.
                 auto first = said({{"default", "Failed to create wl_display (No such file or directory)"}}, "wayland");
                 first.push_back({"qt.qpa.xcb", "could not connect to display "});
                 return first;
             }(),
             "xcb"),
         "cannot open a display: no Wayland compositor answers at WAYLAND_DISPLAY=wayland-1; DISPLAY is unset (Failed "
         "to create wl_display (No such file or directory); could not connect to display)"},
        // The X11 plugin that could not even be loaded: its loader's words, its advice included.
        {{.Display = ":0"},
         said({}, "xcb"),
         "cannot open a display: the toolkit's X11 platform plugin cannot be loaded (Could not load the Qt platform "
         "plugin \"xcb\" in \"\" even though it was found.; From 6.5.0, xcb-cursor0 or libxcb-cursor0 is needed to "
         "load the Qt xcb platform plugin.)"},
        // A platform the line cannot name a display for: the toolkit's words on it are the reason.
        {{.Platform = "foo", .Display = ":0"},
         {{"qt.qpa.plugin", "Could not find the Qt platform plugin \"foo\" in \"\""}},
         "cannot open a display: QT_QPA_PLATFORM=foo cannot be used (Could not find the Qt platform plugin \"foo\" in "
         "\"\")"},
        {{.Platform = "xcb:nomitshm;eglfs", .Display = ":5"},
         {},
         "cannot open a display: QT_QPA_PLATFORM=xcb:nomitshm;eglfs, but cannot connect to the X server at "
         "DISPLAY=:5; the other platforms cannot be used"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeNoDisplay(c.settings, c.said), c.expected);
}

// Two treatments meet here: controls and stray bytes are escaped as in the fatal line, and &, <
// and > become entities while quotation marks stay. A line feed at the very end is dropped, one
// inside becomes \x0a, and a backslash of the message's own is doubled.
TEST(NotificationBody, TheMessageAsTextNotMarkup)
{
    struct Case {
        std::string message;
        const char* expected;
    };
    const Case cases[] = {
        {"status code error: 503 503 Service Unavailable", "status code error: 503 503 Service Unavailable"},
        {"status code error: 503 503 <b>Down</b> & <a href=\"x\">out</a>",
         "status code error: 503 503 &lt;b&gt;Down&lt;/b&gt; &amp; &lt;a href=\"x\"&gt;out&lt;/a&gt;"},
        {"two\nlines\x1b[31m\n", "two\\x0alines\\x1b[31m"},
        {"bad \xff byte, Caf\xc3\xa9 kept", "bad \\xff byte, Caf\xc3\xa9 kept"},
        // Whatever the locale, as the line in UTF-8 has them.
        {"Could not resolve host: \u202eevil.example \u2028 a \\x1b",
         R"(Could not resolve host: \u202eevil.example \u2028 a \\x1b)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(notificationBody(c.message), c.expected) << c.message;
}

// An id of letters, digits, hyphens and underscores goes in bare. A space, a quotation mark or a
// backslash brings quotation marks around it, with a backslash before each inner mark or
// backslash: q"u\ote becomes "q\"u\\ote". An empty id is still written, as a quoted nothing.
TEST(StartupMessage, RemoveWithTheLaunchersId)
{
    struct Case {
        std::string id;
        const char* expected;
    };
    const Case cases[] = {
        {"xfce4-panel-4104-host-rp-nowplaying_TIME12345", "remove: ID=xfce4-panel-4104-host-rp-nowplaying_TIME12345"},
        {"with space", "remove: ID=\"with space\""},
        {R"(q"u\ote)", R"(remove: ID="q\"u\\ote")"},
        {"", "remove: ID=\"\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(startupRemoveMessage(c.id), c.expected) << c.id;
}

// An X11 client message event carries 20 bytes of data, hence the size. The ending NUL needs room
// as well, so the count is length / 20 + 1: 19 bytes fit in one piece, 20 need a second just for
// the NUL, and 41 need three.
TEST(StartupMessage, InPiecesOfTwentyBytesEndingInANul)
{
    struct Case {
        std::string message;
        std::size_t pieces;
    };
    const Case cases[] = {{"", 1},
                          {"remove: ID=abc", 1},
                          {std::string(19, 'x'), 1},
                          {std::string(20, 'x'), 2},
                          {std::string(41, 'x'), 3}};
    for (const Case& c : cases) {
        const auto pieces = startupMessagePieces(c.message);
        // Stops the test on a wrong count, before the substr calls below, which throw if the
        // joined text is shorter than the message.
        ASSERT_EQ(pieces.size(), c.pieces) << c.message;
        std::string joined;
        // Appended by length, since a piece filled by the message has no NUL of its own to end it
        // and the last piece's NULs must be kept for the check.
        for (const auto& piece : pieces)
            joined.append(piece.data(), piece.size());
        EXPECT_EQ(joined.substr(0, c.message.size()), c.message);
        // Whatever follows the message is NULs to the end of the last piece: 19 of them after 41
        // bytes in three pieces of twenty.
        EXPECT_EQ(joined.substr(c.message.size()), std::string(joined.size() - c.message.size(), '\0'));
    }
}

}  // namespace
