#include "CatalogFakes.h"

#include "core/AppPaths.h"
#include "core/UsageLog.h"
#include "covers/ITunesService.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

void CatalogTest::SetUp() {
    qputenv("MURVALE_ITUNES_BASE", itunes.baseUrl().toUtf8());
    qputenv("MURVALE_MUSICBRAINZ_BASE", musicBrainz.baseUrl().toUtf8());
    qputenv("MURVALE_COVERART_BASE", coverArt.baseUrl().toUtf8());
    qunsetenv("MURVALE_MUSICBRAINZ_CONTACT");
    QDir().mkpath(AppPaths::supportDir());
    ITunesService::resetPacingForTests();
    UsageLog::shared().resetForTests();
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
    if (!artworkUrl.isEmpty()) o.insert("artworkUrl100", artworkUrl);
    return o;
}

static QByteArray encoded(const char* format, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray pngBytes(int width, int height) {
    return encoded("PNG", width, height);
}
QByteArray jpegBytes(int width, int height) {
    return encoded("JPEG", width, height);
}

UsageCounters readUsageCounters() {
    UsageLog::shared().drainForTests();
    UsageLog::shared().samplePerf();
    UsageLog::shared().drainForTests();
    QFile file(AppPaths::supportDir() + QStringLiteral("/usage.jsonl"));
    UsageCounters counters;
    if (!file.open(QIODevice::ReadOnly)) return counters;
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    const QJsonObject perf = QJsonDocument::fromJson(lines.last()).object();
    counters.netIn = perf.value("net_in").toInteger();
    counters.netOut = perf.value("net_out").toInteger();
    const QJsonObject hosts = perf.value("hosts_in").toObject();
    for (auto it = hosts.begin(); it != hosts.end(); ++it)
        counters.hostsIn.insert(it.key(), it.value().toInteger());
    return counters;
}

struct DribbleServer::Impl {
    QThread thread;
    QObject* context = nullptr;
    quint16 port = 0;
};

DribbleServer::DribbleServer(const QByteArray& body, double interval)
    : impl_(std::make_unique<Impl>()) {
    impl_->context = new QObject;
    impl_->context->moveToThread(&impl_->thread);
    impl_->thread.start();
    QMetaObject::invokeMethod(
        impl_->context,
        [impl = impl_.get(), body, interval] {
            auto* server = new QTcpServer(impl->context);
            QObject::connect(server, &QTcpServer::newConnection, server, [server, body, interval] {
                while (QTcpSocket* socket = server->nextPendingConnection()) {
                    QObject::connect(socket, &QTcpSocket::disconnected, socket,
                                     &QObject::deleteLater);
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [=] {
                        if (!socket->readAll().contains("\r\n\r\n")) return;
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      "Connection: close\r\nContent-Length: " +
                                      QByteArray::number(body.size()) + "\r\n\r\n");
                        auto* timer = new QTimer(socket);
                        auto sent = std::make_shared<qsizetype>(0);
                        QObject::connect(timer, &QTimer::timeout, socket, [=] {
                            socket->write(body.mid(*sent, 1));
                            if (++*sent >= body.size()) {
                                timer->stop();
                                socket->disconnectFromHost();
                            }
                        });
                        timer->start(int(interval * 1000));
                    });
                }
            });
            server->listen(QHostAddress::LocalHost, 0);
            impl->port = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

DribbleServer::~DribbleServer() {
    QMetaObject::invokeMethod(
        impl_->context, [impl = impl_.get()] { delete impl->context; },
        Qt::BlockingQueuedConnection);
    impl_->thread.quit();
    impl_->thread.wait();
}

QString DribbleServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(impl_->port);
}
