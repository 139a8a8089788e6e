#include "TempHome.h"

#include "base/SystemLog.h"
#include "base/UserDefaults.h"
#include "core/AppSettings.h"
#include "core/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace {
std::mutex captureMutex;
QStringList captured;
// The home of the test that runs, for a death test's child to nest its own in.
constexpr char outerHomeVariable[] = "MURVALE_TEST_OUTER_HOME";
} // namespace

QString TempHome::dirTemplate() {
    // A death test's child runs the test again and ends without tearing it down: its home goes
    // inside the parent's, which removes it.
    const QString outer = qEnvironmentVariable(outerHomeVariable);
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && !outer.isEmpty() &&
        QDir(outer).exists())
        return outer + QStringLiteral("/child-XXXXXX");
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty()) name = QStringLiteral("qt_temp");
    return QDir::tempPath() + u'/' + name + QStringLiteral("-XXXXXX");
}

TempHome::TempHome() {
    savedHome_ = qgetenv("HOME");
    savedData_ = qgetenv("XDG_DATA_HOME");
    savedConfig_ = qgetenv("XDG_CONFIG_HOME");
    savedCache_ = qgetenv("XDG_CACHE_HOME");
    savedOuter_ = qgetenv(outerHomeVariable);
    // Finish log lines still queued from an earlier test before the folders move.
    Log::flush();
    qputenv("HOME", dir_.path().toUtf8());
    qputenv("XDG_DATA_HOME", dataHome().toUtf8());
    qputenv("XDG_CONFIG_HOME", configHome().toUtf8());
    qputenv("XDG_CACHE_HOME", (dir_.path() + QStringLiteral("/cache")).toUtf8());
    qputenv(outerHomeVariable, dir_.path().toUtf8());
    QDir().mkpath(dataHome());
    QDir().mkpath(configHome());
    {
        std::lock_guard lock(captureMutex);
        captured.clear();
    }
    systemLog_ = std::make_unique<SystemLog::Capture>([](const QString& message) {
        std::lock_guard lock(captureMutex);
        captured.append(message);
    });
    // The settings' defaults are registered on the new home's store, as the program's start does.
    AppSettings settings;
}

TempHome::~TempHome() {
    Log::flush();
    // Settings changed by the test land in its home before the home is removed.
    UserDefaults::flushAll(10);
    systemLog_.reset();
    qputenv("HOME", savedHome_);
    qputenv("XDG_DATA_HOME", savedData_);
    qputenv("XDG_CONFIG_HOME", savedConfig_);
    qputenv("XDG_CACHE_HOME", savedCache_);
    if (savedOuter_.isNull())
        qunsetenv(outerHomeVariable);
    else
        qputenv(outerHomeVariable, savedOuter_);
}

QString TempHome::privateRuntimeDir() const {
    const QString runtime = dir_.path() + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return runtime;
}

QStringList TempHome::systemLog() const {
    std::lock_guard lock(captureMutex);
    return captured;
}

void TempHome::clearSystemLog() {
    std::lock_guard lock(captureMutex);
    captured.clear();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(bytes) == bytes.size();
}

QProcessEnvironment offlineEnvironment() {
    // Settings the test stored are written on a queue: on the disk before the program reads them.
    UserDefaults::flushAll(10);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"MURVALE_CLOUD_BASE", "MURVALE_ITUNES_BASE", "MURVALE_MUSICBRAINZ_BASE",
          "MURVALE_COVERART_BASE", "MURVALE_DEEZER_BASE"}) {
        const QString key = QString::fromLatin1(name);
        if (env.value(key).isEmpty()) env.insert(key, QStringLiteral("http://127.0.0.1:9"));
    }
    return env;
}
