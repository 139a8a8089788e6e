/*
 * Base for tests that feed now-playing reports to a launched delegate while a fake catalogue
 * answers its album searches. A test names albums with catalogue(), relaunches with
 * launchForTracks(), sends reports through play() and then reads the session, the log lines or the
 * request counts. The album table sits in a shared block under a mutex, because the request
 * handler installed by SetUp() reads it while tests go on adding to it. report() and keyOf() use
 * the same fixed artist, so a reported album and its expected key agree.
 */
#pragma once

#include "AppFixture.h"
#include "support/CatalogFakes.h"

#include "core/AlbumKey.h"
#include "covers/CoverService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <memory>
#include <mutex>

// A launched delegate fed with now-playing reports, over a loopback catalogue that knows the
// albums a test names.
inline const QString appleMusic = QStringLiteral("com.apple.Music");

class TrackTest : public AppTest {
protected:
    struct Album {
        QString artist;
        QString album;
        QString year;
        // The catalogue's cover, when it has one.
        int coverSide = 0;
        // Seconds before the catalogue answers a search for the album.
        double delay = 0;
        qint64 trackCount = 10;
    };

    void SetUp() override {
        AppTest::SetUp();
        // The catalogue knows the albums a test names, with their details.
        itunes.route("/search", [albums = albums_](const RecordedRequest& request) {
            QJsonArray results;
            double delay = 0;
            const QString term = request.queryValue("term");
            if (request.queryValue("entity") == "album") {
                std::lock_guard lock(albums->mutex);
                for (const auto& [name, a] : albums->byName) {
                    // A search matches when its term contains the album's name, case included:
                    // "Artist Album" finds "Album" but not "Other". A term that holds several
                    // names gets several results.
                    if (!term.contains(name)) continue;
                    QJsonObject o{{"wrapperType", "collection"},
                                  {"artistName", a.artist},
                                  {"collectionName", a.album},
                                  {"releaseDate", a.year + "-01-01T08:00:00Z"},
                                  {"collectionViewUrl", "https://music.example/" + a.album},
                                  {"trackCount", a.trackCount}};
                    // Without a cover the key is left out altogether, so the album's details are
                    // known but there is no picture to fetch.
                    if (a.coverSide > 0) o.insert("artworkUrl100", albums->artUrl(a));
                    results.append(o);
                    // When several albums match, the last one in name order sets the delay of the
                    // whole reply.
                    delay = a.delay;
                }
            }
            FakeReply reply = FakeReply::json(
                QJsonDocument(QJsonObject{{"resultCount", results.size()}, {"results", results}})
                    .toJson(QJsonDocument::Compact));
            reply.delay = delay;
            return reply;
        });
        albums_->base = itunes.baseUrl();
    }

    // The catalogue knows the album from now on.
    void catalogue(const Album& album) {
        std::lock_guard lock(albums_->mutex);
        // Keyed by name alone: naming an album again replaces its details, even under another
        // artist.
        albums_->byName[album.album] = album;
        if (album.coverSide > 0) {
            const QByteArray bytes = png(album.coverSide, album.coverSide, Qt::darkBlue);
            itunes.route(QStringLiteral("/art/") + album.album + QStringLiteral(".png"),
                         [bytes](const RecordedRequest&) {
                             FakeReply r = FakeReply::json(bytes);
                             r.contentType = "image/png";
                             return r;
                         });
        }
    }

    static QByteArray png(int width, int height, QColor colour = Qt::darkRed) {
        return pngBytes(width, height, colour);
    }

    static TrackInfo report(const QString& title, const QString& album, bool playing = true,
                            std::optional<QByteArray> artwork = std::nullopt,
                            const QString& bundleId = QStringLiteral("com.example.player")) {
        TrackInfo t;
        t.title = title;
        t.artist = QStringLiteral("Artist");
        t.album = album;
        t.bundleId = bundleId;
        t.playing = playing;
        t.artworkData = std::move(artwork);
        return t;
    }

    static QString keyOf(const QString& album) { return albumKey(QStringLiteral("Artist"), album); }

    // Hands a report to the delegate as the monitor does.
    void play(const std::optional<TrackInfo>& track) {
        // An empty optional stands for no track. A test that must look at the state before the
        // work is settled calls onTrack() itself instead of play().
        fakes->monitor->onTrack(track);
        clock->settle();
    }

    // The log lines so far, without the ones of the cover cache's own work.
    QStringList lines() const {
        QStringList result;
        for (const QString& call : fakes->log.calls(QStringLiteral("log: ")))
            result.append(call.mid(5));
        return result;
    }
    // Counts lines equal to the whole text. For a part of a line, filter lines() instead.
    int lineCount(const QString& line) const { return int(lines().count(line)); }

    void launchForTracks() {
        launchAgain();
        log().recordSystemLog();
    }

    std::optional<QSize> coverSize() const {
        // No cover gives an empty optional, which compares unequal to every size, so a missing
        // cover fails the check instead of being dereferenced.
        if (!session().inspect().cover) return std::nullopt;
        return session().inspect().cover->size();
    }

private:
    struct Albums {
        std::mutex mutex;
        std::map<QString, Album> byName;
        QString base;
        // Has to yield the path that catalogue() routes. The album's name goes in unescaped, so it
        // should consist of plain URL characters.
        QString artUrl(const Album& a) const {
            return base + QStringLiteral("/art/") + a.album + QStringLiteral(".png");
        }
    };
    std::shared_ptr<Albums> albums_ = std::make_shared<Albums>();
};
