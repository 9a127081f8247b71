// SPDX-License-Identifier: MIT
// rp-nowplaying: shows what Radio Paradise is playing, with a clock and a quit button.
// main is the start-up sequence itself, step after step; the window's steps follow in
// ui/window.cpp.

#include "answer_limit.h"
#include "fatal.h"
#include "load_window.h"
#include "start_helper.h"
#include "tell_launcher.h"

#include <iostream>

int main()
{
    openStandardStreams();
    // How standard error's reader takes bytes beyond ASCII, as the environment names it at the
    // start, before the toolkit sets the process's locale to one of its own choosing.
    localeCharset();
    // The launcher's ids, if a desktop's menu started the program, before the toolkit takes
    // them out of the environment: a failure at any step tells the launcher.
    rememberLaunch();

    // Flushed at once: a fatal fetch exits without clean-up, and this line must survive it.
    std::cout << "Starting on GUI" << std::endl;

    // The station is asked first of all, by a helper process; this program links no toolkit,
    // so the fetch runs while the toolkit's libraries load.
    PendingFetch fetch = startFetch(fetchHelperPath());
    // Its deadline is watched from here, by a thread of this program's own: it holds even where
    // the toolkit, once loaded, never hands back to the program.
    watchFetch(fetch, answerLimit());

    // The window's part links the toolkit, and loading it maps the toolkit's libraries. It
    // fails through this program's own fatal line.
    const ShowWindow showWindow = loadWindow();
    return showWindow(fetch, answerLimit());
}
