#pragma once

#include "base/SystemLog.h"

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// A private HOME and XDG tree for one test; the process-wide stores read and write there and the
// system log is captured.
class TempHome {
public:
    TempHome();
    ~TempHome();

    QString path() const { return dir_.path(); }
    QString dataHome() const { return dir_.path() + QStringLiteral("/data"); }
    QString configHome() const { return dir_.path() + QStringLiteral("/config"); }
    // A runtime folder (owner only) for the programs a test starts: in the user's shared one,
    // any other copy of our program would hand its launch to the test's.
    QString privateRuntimeDir() const;
    // Everything handed to the system log since the fixture was made.
    QStringList systemLog() const;
    void clearSystemLog();

private:
    static QString dirTemplate();

    QTemporaryDir dir_{dirTemplate()};
    std::unique_ptr<SystemLog::Capture> systemLog_;
    QByteArray savedHome_, savedData_, savedConfig_, savedCache_, savedOuter_;
};

// Base for tests that need a TempHome.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome home;
};

// The environment for a program a test starts: this process's, with every outside service the
// test has not aimed at a fake of its own aimed at a closed port on loopback, so no program a
// test starts reaches the internet. The settings the test stored are on the disk when it returns.
QProcessEnvironment offlineEnvironment();

// Reads a whole file; empty when missing.
QByteArray readFile(const QString& path);
// Writes a whole file, creating its folder.
bool writeFile(const QString& path, const QByteArray& bytes);
