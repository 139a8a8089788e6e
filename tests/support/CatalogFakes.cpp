/*
 * Points the program's catalogue addresses at local servers through environment variables, builds
 * canned replies and images, and measures network use. The counters come from the last line of
 * usage.jsonl, read after asking the usage log for a new sample. SetUp stores one reading as the
 * baseline and readUsageCounters subtracts it from a later one, so what earlier tests counted
 * drops out.
 */
#include "CatalogFakes.h"

#include "core/AppPaths.h"
#include "core/UsageLog.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>

static UsageCounters sampledUsage() {
    UsageLog::shared().waitUntilIdle();
    UsageLog::shared().samplePerf();
    UsageLog::shared().waitUntilIdle();
    QFile file(AppPaths::supportDir() + QStringLiteral("/usage.jsonl"));
    UsageCounters counters;
    if (!file.open(QIODevice::ReadOnly)) return counters;
    // trimmed() drops the final newline, which would otherwise leave an empty last piece in place
    // of the sample. An empty file still splits into one empty piece, so last() is valid and the
    // counters stay zero.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    const QJsonObject perf = QJsonDocument::fromJson(lines.last()).object();
    counters.netIn = perf.value("net_in").toInteger();
    counters.netOut = perf.value("net_out").toInteger();
    const QJsonObject hosts = perf.value("hosts_in").toObject();
    for (auto it = hosts.begin(); it != hosts.end(); ++it)
        counters.hostsIn.insert(it.key(), it.value().toInteger());
    return counters;
}

void CatalogTest::SetUp() {
    qputenv("MURVALE_ITUNES_BASE", itunes.baseUrl().toUtf8());
    qputenv("MURVALE_MUSICBRAINZ_BASE", musicBrainz.baseUrl().toUtf8());
    qputenv("MURVALE_COVERART_BASE", coverArt.baseUrl().toUtf8());
    qunsetenv("MURVALE_MUSICBRAINZ_CONTACT");
    QDir().mkpath(AppPaths::supportDir());
    // Taken last, once the folder that holds usage.jsonl exists.
    usageAtStart = sampledUsage();
}

void CatalogTest::TearDown() {
    qunsetenv("MURVALE_ITUNES_BASE");
    qunsetenv("MURVALE_MUSICBRAINZ_BASE");
    qunsetenv("MURVALE_COVERART_BASE");
}

QByteArray itunesResults(const QJsonArray& results) {
    return QJsonDocument(QJsonObject{{"resultCount", results.size()}, {"results", results}})
        .toJson(QJsonDocument::Compact);
}

QJsonObject itunesAlbum(const QString& artist, const QString& album, const QString& releaseDate,
                        const QString& artworkUrl, qint64 trackCount) {
    QJsonObject o{{"wrapperType", "collection"},
                  {"artistName", artist},
                  {"collectionName", album},
                  {"releaseDate", releaseDate},
                  {"collectionViewUrl", "https://music.example/album/1"},
                  {"trackCount", trackCount}};
    // Without an artwork URL the key is left out altogether, not sent as an empty string.
    if (!artworkUrl.isEmpty()) o.insert("artworkUrl100", artworkUrl);
    return o;
}

static QByteArray encoded(const char* format, int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray pngBytes(int width, int height, QColor colour) {
    return encoded("PNG", width, height, colour);
}
QByteArray jpegBytes(int width, int height) {
    return encoded("JPEG", width, height, Qt::darkCyan);
}

UsageCounters CatalogTest::readUsageCounters() const {
    const UsageCounters now = sampledUsage();
    UsageCounters since;
    since.netIn = now.netIn - usageAtStart.netIn;
    since.netOut = now.netOut - usageAtStart.netOut;
    for (auto it = now.hostsIn.begin(); it != now.hostsIn.end(); ++it) {
        // A host not seen at the start counts from 0. One that went from 300 to 450 gives 150, and
        // one that did not change is left out.
        const qint64 added = it.value() - usageAtStart.hostsIn.value(it.key());
        if (added != 0) since.hostsIn.insert(it.key(), added);
    }
    return since;
}
