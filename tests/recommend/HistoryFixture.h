#pragma once

#include "support/QtPrinters.h"
#include "support/FakeCloudService.h"
#include "support/TempHome.h"

#include "base/UserDefaults.h"
#include "cloud/CloudService.h"
#include "core/AppPaths.h"
#include "core/TrackInfo.h"
#include "support/VirtualClock.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QStringList>

#include <memory>
#include <ostream>

inline TrackInfo track(const QString& artist, const QString& album, const QString& title = {}) {
    TrackInfo info;
    info.artist = artist;
    info.album = album;
    info.title = title;
    info.playing = true;
    return info;
}

inline QJsonObject jsonObject(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

// A private data folder on a virtual clock that starts at local noon, 2023-11-14, so that a test
// knows how far the local day has to run.
class HistoryTest : public TempHomeTest {
protected:
    void SetUp() override {
        AppPaths::ensureDirs();
        clock = VirtualClock::install(startTime());
    }
    void TearDown() override {
        clock->settle();
        VirtualClock::uninstall();
    }

    static QString dataFile(const QString& name) { return AppPaths::supportDir() + u'/' + name; }
    QStringList logLines() const { return home.systemLog(); }

    static double startTime() {
        return double(QDateTime(QDate(2023, 11, 14), QTime(12, 0)).toSecsSinceEpoch());
    }
    std::shared_ptr<VirtualClock> clock;
};

// The above, with a cloud client of its own aimed at a fresh fake web service.
class CloudHistoryTest : public HistoryTest {
protected:
    void SetUp() override {
        HistoryTest::SetUp();
        qunsetenv(CloudService::baseURLEnvironment);
        UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey), fake.baseUrl());
    }

    FakeCloudService fake;
    std::shared_ptr<NetHealth> health = std::make_shared<NetHealth>();
    CloudService cloud{health};
};
