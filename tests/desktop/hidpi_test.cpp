// SPDX-License-Identifier: MIT
// The window at twice the scale, as on a HiDPI screen: twice the pixels, the same layout, and
// text drawn at the finer resolution rather than stretched.

#include "tests/desktop/desktop.h"

#include <gtest/gtest.h>

#include <QImage>

#include <regex>
#include <thread>

namespace {

using namespace desk;

struct Shot {
    int width = 0;
    int height = 0;
    QImage image;
};

int luminance(QRgb pixel)
{
    return qGray(pixel);
}

// Rows that hold dark ink, as runs [top, bottom): one run per line of text. Gaps narrower than
// a logical pixel (an accent above its letter) stay within the line.
std::vector<std::pair<int, int>> inkRuns(const QImage& image, int scale)
{
    std::vector<std::pair<int, int>> runs;
    int start = -1;
    for (int y = 0; y <= image.height(); ++y) {
        bool ink = false;
        for (int x = 0; y < image.height() && x < image.width() && !ink; ++x)
            ink = luminance(image.pixel(x, y)) < 110;
        if (ink && start < 0) {
            if (!runs.empty() && y - runs.back().second <= scale) {
                start = runs.back().first;
                runs.pop_back();
            } else {
                start = y;
            }
        }
        if (!ink && start >= 0) {
            runs.emplace_back(start, y);
            start = -1;
        }
    }
    return runs;
}

// Of the pixels that text touches, the share in full ink: high when glyphs are drawn at the
// screen's resolution, low when a smaller drawing is stretched and its edges smeared.
double solidShare(const QImage& image)
{
    int touched = 0;
    int solid = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int l = luminance(image.pixel(x, y));
            touched += l < 200;
            solid += l < 80;
        }
    return touched == 0 ? 0 : double(solid) / touched;
}

double meanDifference(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            sum += std::abs(luminance(a.pixel(x, y)) - luminance(b.pixel(x, y)));
    return sum / (a.width() * a.height());
}

struct HiDpiDesktop : InstalledOnX {
    SessionBus bus{run, {{"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", runtimeDir.string()}}, false};
    StationBehindProxy radio{run, {.answer = AnswerJson}};

    // Runs the program at that scale, takes its window's picture and quits it from the keyboard.
    Shot show(int scale) const
    {
        Environment environment = radio.environment();
        const Environment session = desktop();
        environment.insert(environment.end(), session.begin(), session.end());
        environment.insert(environment.end(),
                           {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"QT_SCALE_FACTOR", std::to_string(scale)}});
        const std::string name = "scale" + std::to_string(scale);
        BackgroundProcess app = startProgram(program.program(), environment, run / (name + ".stderr"));
        const Environment display = {{"DISPLAY", x.display()}};

        Shot shot;
        const std::string window = findWindow(x.display());
        if (window.empty())
            throw std::runtime_error("no window at scale " + std::to_string(scale));
        const std::string geometry = runOk({"xwininfo", "-id", window}, display).stdoutText;
        std::smatch size;
        if (std::regex_search(geometry, size, std::regex(R"(Width: (\d+)\s+Height: (\d+))"))) {
            shot.width = std::stoi(size[1]);
            shot.height = std::stoi(size[2]);
        }
        // Mapped is not yet painted: wait for all seven lines of text to be there.
        const fs::path file = run / (name + ".png");
        for (int attempt = 0; attempt < 100; ++attempt) {
            runOk({"import", "-window", window, file.string()}, display);
            shot.image = QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
            if (inkRuns(shot.image, scale).size() >= 7)
                break;
            std::this_thread::sleep_for(100ms);
        }
        runOk({"xdotool", "windowfocus", "--sync", window}, display);
        runOk({"xdotool", "key", "space"}, display);
        if (waitForExit(app, 15s) != 0 || app.unread != "Starting on GUI\nGUI app exited\n")
            throw std::runtime_error("the program did not end normally at scale " + std::to_string(scale));
        return shot;
    }
};

TEST(DesktopHiDpi, TwiceTheScaleIsTwiceThePixelsWithTheSameLayout)
{
    const HiDpiDesktop desktop;
    const Shot one = desktop.show(1);
    const Shot two = desktop.show(2);

    EXPECT_EQ(one.width, 300);
    EXPECT_EQ(one.height, 400);
    EXPECT_EQ(two.width, 600);
    EXPECT_EQ(two.height, 800);
    ASSERT_EQ(one.image.size(), QSize(300, 400));
    ASSERT_EQ(two.image.size(), QSize(600, 800));

    // Each line of text stands twice as low and is twice as tall.
    const auto linesOne = inkRuns(one.image, 1);
    const auto linesTwo = inkRuns(two.image, 2);
    const auto describe = [](const auto& runs) {
        std::string text;
        for (const auto& [top, bottom] : runs)
            text.append(" ").append(std::to_string(top)).append("-").append(std::to_string(bottom));
        return text;
    };
    ASSERT_EQ(linesOne.size(), linesTwo.size())
        << "scale 1:" << describe(linesOne) << "\nscale 2:" << describe(linesTwo);
    for (std::size_t i = 0; i < linesOne.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_NEAR(linesTwo[i].first, 2 * linesOne[i].first, 3);
        EXPECT_NEAR(linesTwo[i].second, 2 * linesOne[i].second, 3);
    }

    const QImage halved = two.image.scaled(one.image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage stretched = one.image.scaled(two.image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    halved.save(QString::fromStdString((desktop.run / "scale2-halved.png").string()));
    stretched.save(QString::fromStdString((desktop.run / "scale1-stretched.png").string()));
    const double difference = meanDifference(halved, one.image);
    const double sharp = solidShare(two.image);
    const double smeared = solidShare(stretched);
    std::printf("mean difference %.2f of 255; solid ink %.2f at scale 2, %.2f stretched from scale 1\n", difference,
                sharp, smeared);
    // Shifting the scale-1 picture by 2 pixels makes about 4 of difference.
    EXPECT_LT(difference, 2.0) << "halved, the scale-2 window is not the scale-1 window";
    EXPECT_GT(sharp, 1.5 * smeared) << "text at scale 2 is no sharper than a stretched scale-1 picture";
}

}  // namespace
