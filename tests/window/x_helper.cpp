// SPDX-License-Identifier: MIT
// The few things a window manager would do that the tests need, on $DISPLAY:
//
//   x_helper close WINDOW
//       asks the window to close, as a title bar's close button does (WM_DELETE_WINDOW).
//   x_helper watch TITLE [CLOSE_AFTER_MS]
//       prints "ready", then "map MS WINDOW TITLE" for every top-level window that maps,
//       MS being CLOCK_MONOTONIC in milliseconds; with CLOSE_AFTER_MS, asks the first
//       window titled TITLE to close that long after it mapped and prints "close MS".
//   x_helper launches
//       prints "ready", then "startup MESSAGE" for every startup-notification message that a
//       client sends to the root window, put together from its pieces as a launcher does.
//
// Xvfb has no window manager, and "xdotool windowclose" destroys the window instead.

#include "tests/window/close_request.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace {

long long nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Windows come and go under us; a vanished one is simply skipped.
int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

std::string titleOf(Display* display, Window window)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data != nullptr && type == utf8) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data != nullptr)
        XFree(data);
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name != nullptr) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

int watch(Display* display, const std::string& wanted, std::optional<long long> closeAfter)
{
    XSetErrorHandler(ignoreErrors);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    Window target = None;
    long long closeAt = 0;
    bool closed = false;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event{};
            XNextEvent(display, &event);
            if (event.type != MapNotify || event.xmap.event != DefaultRootWindow(display))
                continue;
            const long long at = nowMs();
            const std::string title = titleOf(display, event.xmap.window);
            std::printf("map %lld 0x%lx %s\n", at, event.xmap.window, title.c_str());
            std::fflush(stdout);
            if (closeAfter && target == None && title == wanted) {
                target = event.xmap.window;
                closeAt = at + *closeAfter;
            }
        }
        int timeout = -1;
        if (target != None && !closed) {
            const long long left = closeAt - nowMs();
            if (left <= 0) {
                askToClose(display, target);
                closed = true;
                std::printf("close %lld\n", nowMs());
                std::fflush(stdout);
                continue;
            }
            timeout = static_cast<int>(left);
        }
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        if (poll(&connection, 1, timeout) < 0)
            return 1;
        if (connection.revents & (POLLHUP | POLLERR))
            return 1;
    }
}

int launches(Display* display)
{
    const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    // By sending window: the pieces of a message so far.
    std::map<Window, std::string> partial;
    for (;;) {
        XEvent event{};
        XNextEvent(display, &event);
        if (event.type != ClientMessage || event.xclient.format != 8)
            continue;
        const Window sender = event.xclient.window;
        if (event.xclient.message_type == begin)
            partial[sender].clear();
        else if (event.xclient.message_type != more || !partial.contains(sender))
            continue;
        const std::size_t length = strnlen(event.xclient.data.b, 20);
        partial[sender].append(event.xclient.data.b, length);
        if (length < 20) {
            std::printf("startup %s\n", partial[sender].c_str());
            std::fflush(stdout);
            partial.erase(sender);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 && !(argc == 2 && std::strcmp(argv[1], "launches") == 0)) {
        std::fprintf(stderr, "usage: x_helper close WINDOW | watch TITLE [CLOSE_AFTER_MS] | launches\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x_helper: cannot open display\n");
        return 1;
    }
    if (std::strcmp(argv[1], "close") == 0) {
        askToClose(display, static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
        XSync(display, False);
        XCloseDisplay(display);
        return 0;
    }
    if (std::strcmp(argv[1], "watch") == 0) {
        std::optional<long long> closeAfter;
        if (argc > 3)
            closeAfter = std::atoll(argv[3]);
        return watch(display, argv[2], closeAfter);
    }
    if (std::strcmp(argv[1], "launches") == 0)
        return launches(display);
    std::fprintf(stderr, "x_helper: unknown command %s\n", argv[1]);
    return 2;
}
