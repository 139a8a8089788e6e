#include "app/AlbumSession.h"

#include "core/Log.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace {

// Beyond this a picture is no cover anyone made to be seen: it is not decoded at all.
constexpr qint64 maxPicturePixels = 40'000'000;
// Decoded no larger than this on its shorter side: more than the cover display's 720 pixels and
// the 400 that decide whether player artwork is kept, so what the session measures stays true.
constexpr int decodedShorterSide = 1024;

} // namespace

void AlbumSession::handleTrack(const std::optional<TrackInfo>& report) {
    if (decoding_) {
        waitingReport_ = report;
        return;
    }
    const bool fresh = report && report->artworkData &&
                       !(lastDecoded_ && lastDecoded_->bytes == *report->artworkData);
    if (!fresh) {
        handleDecodedTrack(report);
        return;
    }
    decoding_ = true;
    GlobalQueue::async(QoS::UserInitiated, [weak = weak_from_this(), report] {
        const QByteArray bytes = *report->artworkData;
        const std::optional<QImage> image = decodePicture(bytes);
        MainQueue::async([weak, report, bytes, image] {
            if (auto self = weak.lock()) self->artworkDecoded(report, bytes, image);
        });
    });
}

void AlbumSession::artworkDecoded(const std::optional<TrackInfo>& report, const QByteArray& bytes,
                                  const std::optional<QImage>& image) {
    decoding_ = false;
    lastDecoded_ = DecodedArtwork{bytes, image};
    handleDecodedTrack(report);
    if (waitingReport_) {
        const std::optional<TrackInfo> next = std::move(*waitingReport_);
        waitingReport_.reset();
        handleTrack(next);
    }
}

std::optional<QImage> AlbumSession::pictureOf(const std::optional<QByteArray>& data) const {
    if (!data || !lastDecoded_ || lastDecoded_->bytes != *data) return std::nullopt;
    return lastDecoded_->image;
}

std::optional<QImage> AlbumSession::decodePicture(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    // Only the header is read here.
    const QSize size = reader.size();
    if (size.isValid()) {
        if (qint64(size.width()) * size.height() > maxPicturePixels) {
            Log::info(QStringLiteral("播放器封面过大（") + QString::number(size.width()) + u'x' +
                      QString::number(size.height()) + QStringLiteral("），不解码"));
            return std::nullopt;
        }
        const int shorter = std::min(size.width(), size.height());
        if (shorter > decodedShorterSide) {
            const double factor = double(decodedShorterSide) / shorter;
            reader.setScaledSize(QSize(std::max(1, int(std::lround(size.width() * factor))),
                                       std::max(1, int(std::lround(size.height() * factor)))));
        }
    }
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}
