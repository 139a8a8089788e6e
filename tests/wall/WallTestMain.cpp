#include <QGuiApplication>

#include <gtest/gtest.h>

// The wall links nothing of the program, so it has its own main: a headless GUI application,
// so main-queue jobs, fonts and painting behave as in the saver.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
