#include "Desktop.h"
#include "Theme.h"

#include <QStandardPaths>
#include <QApplication>

#include <gtest/gtest.h>

// Widget tests need a full application; the platform (offscreen or a real X
// server) comes from the test's environment.
int main(int argc, char** argv)
{
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    // Listing the tests happens without any display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    quorvik::applyTheme(app);
    quorvik::loadQtTranslations();
    // Remembered folders go to a test location, never the user's settings.
    QStandardPaths::setTestModeEnabled(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
