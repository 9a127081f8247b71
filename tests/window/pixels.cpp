// SPDX-License-Identifier: MIT
// Screenshots taken with ImageMagick's import, and the searches the window tests make in them.

#include "tests/window/pixels.h"

#include "tests/support/process.h"

#include <QColor>

#include <chrono>

namespace pixels {

// Runs import against the given display and leaves its PNG at file, so the picture stays on disk
// after the call. A nonzero exit status gives a null image.
QImage screenshot(const std::string& display, const std::string& window, const std::filesystem::path& file)
{
    const FinishedProcess taken = runProcess(
        {.argv = {IMPORT_PROGRAM, "-window", window, "png:" + file.string()}, .setEnv = {{"DISPLAY", display}}},
        std::chrono::seconds(30));
    if (taken.status != 0)
        return {};
    // The 32-bit format matters beyond this function: find() reads the image's rows directly as
    // QRgb values.
    return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
}

// Scans row by row and returns the topmost match, the leftmost one within that row. Only the
// reference is converted here, so the image must already hold 32 bits per pixel, as screenshot()
// delivers it.
std::optional<QPoint> find(const QImage& image, const QImage& reference, const QRect& area)
{
    const QImage ref = reference.convertToFormat(QImage::Format_RGB32);
    // Corners at which the reference still fits: an image 800 wide and a reference 100 wide allow
    // x from 0 to 700. The area limits the corner alone, so a match may reach beyond it.
    const QRect corners =
        area.intersected(QRect(0, 0, image.width() - ref.width() + 1, image.height() - ref.height() + 1));
    for (int y = corners.top(); y <= corners.bottom(); ++y) {
        for (int x = corners.left(); x <= corners.right(); ++x) {
            bool same = true;
            for (int row = 0; row < ref.height() && same; ++row) {
                const auto* a = reinterpret_cast<const QRgb*>(image.constScanLine(y + row)) + x;
                const auto* b = reinterpret_cast<const QRgb*>(ref.constScanLine(row));
                for (int column = 0; column < ref.width(); ++column) {
                    // The mask leaves out the top byte, which carries no colour.
                    if ((a[column] & 0xffffff) != (b[column] & 0xffffff)) {
                        same = false;
                        break;
                    }
                }
            }
            if (same)
                return QPoint(x, y);
        }
    }
    return std::nullopt;
}

namespace {

// Both ends are inclusive, and callers clip them to the image first because pixel() needs valid
// coordinates.
bool rowHasInk(const QImage& image, int y, int left, int right, QRgb background)
{
    for (int x = left; x <= right; ++x) {
        if ((image.pixel(x, y) & 0xffffff) != (background & 0xffffff))
            return true;
    }
    return false;
}

}  // namespace

int inkRows(const QImage& image, const QRect& area, QRgb background)
{
    const QRect within = area.intersected(image.rect());
    int rows = 0;
    for (int y = within.top(); y <= within.bottom(); ++y)
        rows += rowHasInk(image, y, within.left(), within.right(), background) ? 1 : 0;
    return rows;
}

int inkBands(const QImage& image, const QRect& area, QRgb background)
{
    // An area wholly outside the image leaves nothing to scan, and the result is 0.
    const QRect within = area.intersected(image.rect());
    int bands = 0;
    bool inBand = false;
    for (int y = within.top(); y <= within.bottom(); ++y) {
        const bool ink = rowHasInk(image, y, within.left(), within.right(), background);
        if (ink && !inBand)
            ++bands;
        // Rows of ink, ink, blank, ink count as 2 bands, since only a change from blank to ink
        // adds one.
        inBand = ink;
    }
    return bands;
}

QRect inkBounds(const QImage& image, const QRect& area, QRgb background)
{
    const QRect within = area.intersected(image.rect());
    // Starts null, so the first ink pixel becomes the bounds, and no ink returns a null rectangle.
    // Pixels at (3,5) and (7,6) give a rectangle 5 wide and 2 high.
    QRect bounds;
    for (int y = within.top(); y <= within.bottom(); ++y) {
        for (int x = within.left(); x <= within.right(); ++x) {
            if ((image.pixel(x, y) & 0xffffff) != (background & 0xffffff))
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

QRect darkBounds(const QImage& image, const QRect& area, int maxValue)
{
    const QRect within = area.intersected(image.rect());
    QRect bounds;
    for (int y = within.top(); y <= within.bottom(); ++y) {
        for (int x = within.left(); x <= within.right(); ++x) {
            // The value is the largest of red, green and blue: at a limit of 110, (100,110,90)
            // counts as dark but pure blue does not.
            if (QColor(image.pixel(x, y)).value() <= maxValue)
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

int colourfulPixels(const QImage& image, const QRect& area)
{
    const QRect within = area.intersected(image.rect());
    int count = 0;
    for (int y = within.top(); y <= within.bottom(); ++y) {
        for (int x = within.left(); x <= within.right(); ++x) {
            const QColor colour(image.pixel(x, y));
            // Both run from 0 to 255. Near-black needs the second test: (10,0,0) is fully
            // saturated, yet its value is only 10.
            if (colour.hsvSaturation() > 100 && colour.value() > 60)
                ++count;
        }
    }
    return count;
}

}  // namespace pixels
