// SPDX-License-Identifier: MIT
#pragma once

// The clock label: its text, and the background task that updates it once a second.

#include <ctime>
#include <string>
#include <thread>

class QLabel;

// "Time: hh:mm:ss" on the 12-hour clock, without AM or PM.
std::string clockText(const std::tm& localTime);

// Shows the current local time. Call it on the GUI thread only.
void updateTime(QLabel& label);

// Updates the label once a second from a background task until the returned thread is
// stopped; the first tick comes a second after the start. Call it on the GUI thread. The task
// posts each tick to the GUI thread, and ticks that come while one waits merge into it. The
// label and the thread may go in either order: once the thread is joined the label is not
// updated again, and a label that goes first takes any waiting update with it.
std::jthread startClock(QLabel& label);
