// SPDX-License-Identifier: MIT
#pragma once

// The window's labels: the now-playing text, shown literally and selectable.

#include "record.h"

#include <string>

class QLabel;

std::string nowPlayingText(const Record& record);

// A label that shows its text literally: a title such as "<b>x</b>" is never read as markup.
QLabel* makePlainLabel(const std::string& text);

// The now-playing label, still empty, with its font loaded: plain text that the user can
// select with the mouse and copy.
QLabel* makeNowPlayingLabel();

// Fills the now-playing label with the record.
void showNowPlaying(QLabel& label, const Record& record);
