/*
 * Gives cover tests a temporary home, a fake recommendation library and helpers to write and read
 * cover folders with their index.json. A test lays out files first, then calls start(), which
 * returns once the service's start-up work is done, and then checks the folders. All services of a
 * test share one library and live until TearDown().
 */
#pragma once

#include "support/QtPrinters.h"
#include "support/CatalogFakes.h"
#include "support/TempHome.h"

#include "core/AppPaths.h"
#include "covers/CoverService.h"

#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <mutex>
#include <ostream>

// Readable failure messages.

// A recommendation library whose active keys a test sets.
class FakeCoverLibrary : public CoverLibrary {
public:
    // Returns a copy made under the lock, so a test can call setKeys() while a service on another
    // thread is asking.
    QSet<QString> activePoolCoverKeys() override {
        ++keyQueries;
        std::lock_guard lock(mutex);
        return keys;
    }
    void warmUpMissingCovers() override { ++warmUps; }
    void setKeys(const QSet<QString>& k) {
        std::lock_guard lock(mutex);
        keys = k;
    }

    // Guards keys alone; the two counters are atomic and need no lock.
    std::mutex mutex;
    QSet<QString> keys;
    std::atomic<int> keyQueries{0};
    std::atomic<int> warmUps{0};
};

class CoverTest : public TempHomeTest {
protected:
    void SetUp() override { AppPaths::ensureDirs(); }
    void TearDown() override {
        // Lets background work end before the services are released and the temporary home goes
        // away.
        for (auto& s : services)
            s->waitUntilIdle();
        services.clear();
    }

    // A service over the current folders, with its start-up work done.
    CoverService& start() {
        // Each call adds a service and keeps the earlier ones. The returned reference stays valid
        // when the vector grows, because the vector holds pointers to the services.
        services.push_back(CoverService::create(std::make_shared<AppSettings>(), library));
        services.back()->waitUntilIdle();
        return *services.back();
    }

    static QString pool() { return AppPaths::coversPoolDir(); }
    static QString played() { return AppPaths::coversPlayedDir(); }

    static QByteArray png(QColor colour, int side = 8) { return pngBytes(side, side, colour); }

    static AlbumMeta meta(const QString& artist, const QString& album, const QString& year = {}) {
        AlbumMeta m;
        m.artist = artist;
        m.album = album;
        m.year = year;
        return m;
    }

    static QJsonObject readIndex(const QString& folder) {
        // Text that does not parse as a JSON object gives an empty object, not an error.
        return QJsonDocument::fromJson(readFile(folder + "/index.json")).object();
    }

    static QJsonObject entryJson(const QString& artist, const QString& album, const QString& file) {
        return QJsonObject{{"meta", meta(artist, album).toJson()}, {"file", file}};
    }

    static void writeIndex(const QString& folder, const QJsonObject& index) {
        writeFile(folder + "/index.json", QJsonDocument(index).toJson());
    }

    static void setModified(const QString& path, double secondsSince1970) {
        QFile file(path);
        // The file must be open for its time to be set. A failed ASSERT leaves just this helper;
        // the calling test runs on.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_TRUE(
            file.setFileTime(QDateTime::fromMSecsSinceEpoch(qint64(secondsSince1970 * 1000)),
                             QFileDevice::FileModificationTime));
    }

    static double modified(const QString& path) {
        // Dividing by 1000.0 keeps the milliseconds: 1500 becomes 1.5.
        return QFileInfo(path).lastModified().toMSecsSinceEpoch() / 1000.0;
    }

    // A file of a given apparent size that takes no disk space.
    static void sparseFile(const QString& path, qint64 size) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(file.resize(size));
    }

    static QStringList files(const QString& folder) {
        // Hidden and system entries are included so that leftovers show up too; sorting by name
        // lets tests compare whole lists.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    std::shared_ptr<FakeCoverLibrary> library = std::make_shared<FakeCoverLibrary>();
    std::vector<std::shared_ptr<CoverService>> services;
};
