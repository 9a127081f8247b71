#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads the program's window over AT-SPI, as a screen reader does, then presses "quit".

    atspi_check.py --title TITLE --now-playing FILE [--window-role ROLE]

Finds the top-level window of that title on the accessibility bus, checks that it holds two
labels, the first with the text of FILE and the second a clock that moves, and one push button
"quit", and presses the button through its action. Prints what it saw; on a mismatch says which
on stderr and exits 1.
"""

import argparse
import re
import sys
import time

import pyatspi

CLOCK = re.compile(r"^Time: \d\d:\d\d:\d\d$")


def fail(message):
    print(f"atspi_check: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def find_window(title, timeout):
    """The application and its top-level window of that title, once both are on the bus."""
    deadline = time.monotonic() + timeout
    seen = set()
    while True:
        for app in pyatspi.Registry.getDesktop(0):
            if app is None:
                continue
            for window in app:
                if window is None:
                    continue
                seen.add(f"{app.name}: {window.getRoleName()} {window.name!r}")
                if window.name == title:
                    return app, window
        if time.monotonic() > deadline:
            fail(f"no window {title!r} on the accessibility bus; seen: {sorted(seen)}")
        time.sleep(0.2)


def text_of(accessible):
    """The name a screen reader speaks for a label; where a Text interface is offered too, the
    two must agree."""
    name = accessible.name
    if "Text" in pyatspi.listInterfaces(accessible):
        text = accessible.queryText().getText(0, -1)
        if name != text:
            fail(f"{accessible.getRoleName()} is named {name!r} but holds the text {text!r}")
    return name


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--title", required=True)
    parser.add_argument("--now-playing", required=True, help="file holding the expected label text")
    parser.add_argument("--window-role", help="the role the window must have, e.g. frame")
    parser.add_argument("--timeout", type=float, default=30)
    options = parser.parse_args()
    with open(options.now_playing, encoding="utf-8") as f:
        expected = f.read()

    app, window = find_window(options.title, options.timeout)
    print(f"application {app.name!r}, window role {window.getRoleName()!r}", flush=True)
    if options.window_role and window.getRoleName() != options.window_role:
        fail(f"the window's role is {window.getRoleName()!r}, not {options.window_role!r}")
    if not window.getState().contains(pyatspi.STATE_SHOWING):
        fail("the window is not showing")

    labels = pyatspi.findAllDescendants(window, lambda a: a.getRole() == pyatspi.ROLE_LABEL)
    buttons = pyatspi.findAllDescendants(window, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON)
    if len(labels) != 2 or len(buttons) != 1:
        fail(f"expected two labels and one push button, found {len(labels)} and {len(buttons)}")

    now_playing, clock = labels
    if text_of(now_playing) != expected:
        fail(f"the first label reads {text_of(now_playing)!r}, expected {expected!r}")
    first = text_of(clock)
    if not CLOCK.match(first):
        fail(f"the clock label reads {first!r}")
    time.sleep(1.5)
    second = text_of(clock)
    if not CLOCK.match(second) or second == first:
        fail(f"the clock label went from {first!r} to {second!r} in 1.5 s")
    print(f"clock {first!r} then {second!r}", flush=True)

    button = buttons[0]
    if button.name != "quit":
        fail(f"the button is named {button.name!r}")
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        fail(f"the button offers no Press action, only {names}")
    if not action.doAction(names.index("Press")):
        fail("the Press action was refused")
    print("pressed quit", flush=True)


if __name__ == "__main__":
    main()
