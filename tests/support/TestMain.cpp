#include "core/Log.h"

#include <QApplication>

#include <gtest/gtest.h>

// Every test executable runs under an application object, headless, so main-queue work and Qt
// widgets behave as in the program.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // As the program does last: the log's thread ends before static destruction begins.
    Log::close(1);
    return status;
}
