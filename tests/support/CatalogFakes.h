#pragma once

#include "FakeHttpServer.h"
#include "TempHome.h"

#include "base/Dispatch.h"

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <future>
#include <memory>

// Loopback stand-ins for the iTunes catalogue, MusicBrainz and the Cover Art Archive, with the
// program's service addresses aimed at them for the test's lifetime.
// The usage log's network counters.
struct UsageCounters {
    qint64 netIn = 0;
    qint64 netOut = 0;
    QHash<QString, qint64> hostsIn;
};

class CatalogTest : public TempHomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // What the catalogues counted in the usage log since the test began, read through a fresh
    // performance sample.
    UsageCounters readUsageCounters() const;

    FakeHttpServer itunes;
    FakeHttpServer musicBrainz;
    FakeHttpServer coverArt;

private:
    // The usage log lives for the whole run; a test sees only what came after this.
    UsageCounters usageAtStart;
};

// A reply body {"results": [...]}.
QByteArray itunesResults(const QJsonArray& results);
// One album result of the catalogue.
QJsonObject itunesAlbum(const QString& artist, const QString& album, const QString& releaseDate,
                        const QString& artworkUrl = QString(), qint64 trackCount = 10);

// Small real images.
QByteArray pngBytes(int width = 8, int height = 8, QColor colour = Qt::darkCyan);
QByteArray jpegBytes(int width = 8, int height = 8);

// Runs `work` on a global queue (a counted worker, so virtual time can move meanwhile).
template <class T> std::shared_future<T> inBackground(std::function<T()> work) {
    auto promise = std::make_shared<std::promise<T>>();
    std::shared_future<T> future = promise->get_future().share();
    GlobalQueue::async(QoS::Utility,
                       [promise, work = std::move(work)] { promise->set_value(work()); });
    return future;
}

template <class T> bool isReady(const std::shared_future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}
