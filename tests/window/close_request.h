// SPDX-License-Identifier: MIT
#pragma once

// Asks a window to close, as a window manager's close button does: WM_DELETE_WINDOW in a
// WM_PROTOCOLS message. For the tests' stand-in window manager and the benchmark's probe, on an
// X server that has no window manager of its own.

#include <X11/Xlib.h>

inline void askToClose(Display* display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}
