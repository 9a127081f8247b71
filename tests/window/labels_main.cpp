// SPDX-License-Identifier: MIT
// The labels' and clock's test binary: Qt offscreen, and any warning of Qt's a failure.

#include "tests/window/test_application.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// Qt's warnings that came outside any test.
std::atomic<int> strayWarnings = 0;

// Any warning of Qt's fails the test it comes in: such as a notifier on a closed descriptor.
void failOnWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const QByteArray text = message.toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (testing::UnitTest::GetInstance()->current_test_info())
        ADD_FAILURE() << "Qt warned: " << text.constData();
    else
        ++strayWarnings;
}

}  // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(failOnWarnings);
    // No display needed for widgets drawn into images.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt 6.8 warns, and switches, under a locale that is not UTF-8.
    setenv("LC_ALL", "C.UTF-8", 1);
    // Qt wants a runtime directory of mode 0700, and warns without one.
    char runtime[] = "/tmp/labels_test.XXXXXX";
    if (!mkdtemp(runtime)) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    int result = 0;
    {
        int qtArgc = 1;
        char name[] = "labels_test";
        char* qtArgv[] = {name, nullptr};
        Application app(qtArgc, qtArgv);
        testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::filesystem::remove_all(runtime);
    // Listing the tests, for CTest, runs none: its warnings are the next run's to report.
    if (strayWarnings > 0 && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "Qt warned outside the tests\n");
        return 1;
    }
    return result;
}
