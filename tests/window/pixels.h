// SPDX-License-Identifier: MIT
#pragma once

// Screenshots of the program's windows and ways to look at them.

#include <QImage>
#include <QPoint>
#include <QRect>

#include <filesystem>
#include <optional>
#include <string>

namespace pixels {

// The window's pixels as the X server holds them; a null image if they cannot be read.
QImage screenshot(const std::string& display, const std::string& window, const std::filesystem::path& file);

// Where the reference's pixels stand, exactly, with their top left corner within the area.
std::optional<QPoint> find(const QImage& image, const QImage& reference, const QRect& area);

// Rows of the area holding a pixel that differs from the background.
int inkRows(const QImage& image, const QRect& area, QRgb background);
// Groups of neighbouring ink rows, as text lines are.
int inkBands(const QImage& image, const QRect& area, QRgb background);
// The smallest rectangle around the area's pixels that differ from the background.
QRect inkBounds(const QImage& image, const QRect& area, QRgb background);
// The smallest rectangle around the area's dark pixels, as text on a light face is.
QRect darkBounds(const QImage& image, const QRect& area, int maxValue = 110);
// Pixels of clearly saturated colour: text in grey cannot have them, a colour emoji has.
int colourfulPixels(const QImage& image, const QRect& area);

}  // namespace pixels
