/*
 * Prepares what goes to the display and reads what comes back: raw HTTP replies, cover
 * fingerprints, JPEG data and multipart bodies, and checks on host names and tokens. Nothing is
 * kept between calls, and failure shows as an empty optional or false. For an upload the ledger
 * code uses coverFingerprint, downscaledJPEG and multipartBody in that order; the transport code
 * calls parseResponse as chunks arrive and isValidHost before it sends.
 */
#include "screen/ScreenService.h"

#include "screen/ScreenText.h"

#include "core/Log.h"

#include <QBuffer>
#include <QHostAddress>
#include <QImageWriter>
#include <QStringDecoder>

#include <algorithm>
#include <cstdint>

namespace {

// Digits with an optional sign and nothing else, as the status line and Content-Length allow.
std::optional<qint64> signedDecimal(QStringView text) {
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    if (i == text.size()) return std::nullopt;
    for (qsizetype j = i; j < text.size(); ++j) {
        if (text[j] < u'0' || text[j] > u'9') return std::nullopt;
    }
    bool ok = false;
    // After the scan above, what toLongLong can still refuse is a value beyond 64 bits:
    // 9223372036854775807 passes, 9223372036854775808 gives nothing.
    const qint64 value = text.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

bool isHostLabel(QStringView label) {
    if (label.isEmpty() || label.size() > 63) return false;
    return std::all_of(label.begin(), label.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'-';
    });
}

bool isPort(QStringView text) {
    // Five digits at most keep toInt far from overflow. "00080" passes as 80, while "0" and
    // "65536" fail the range check.
    if (text.isEmpty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return false;
    const int port = text.toInt();
    return port >= 1 && port <= 65535;
}

} // namespace

// Returns nothing both for a reply still arriving and for a malformed one, so a caller that is
// still reading tries again with more bytes. In "HTTP/1.1 200 OK" the status is the second word;
// the words after it are not looked at.
std::optional<ScreenService::Response> ScreenService::parseResponse(const QByteArray& bytes) {
    const qsizetype blank = bytes.indexOf("\r\n\r\n");
    if (blank < 0) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString head = decoder(bytes.left(blank));
    if (decoder.hasError()) return std::nullopt;
    const QStringList lines = head.split(QStringLiteral("\r\n"));
    const QStringList first = lines.value(0).split(u' ', Qt::SkipEmptyParts);
    if (first.size() < 2) return std::nullopt;
    const auto status = signedDecimal(first[1]);
    if (!status || *status < INT32_MIN || *status > INT32_MAX) return std::nullopt;

    std::optional<qint64> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const qsizetype colon = line.indexOf(u':');
        // Split at the first colon, empty pieces dropped: exactly a name and a value.
        if (colon <= 0 || colon == line.size() - 1) continue;
        const QString name = ScreenText::trimSpacesAndTabs(line.left(colon)).toLower();
        if (name != u"content-length") continue;
        const QString value = line.mid(colon + 1).trimmed();
        length = value.isEmpty() ? std::nullopt : signedDecimal(value);
    }
    Response response{int(*status), bytes.mid(blank + 4)};
    // A body shorter than announced means that more bytes are due: with a length of 10 and 6 bytes
    // here, the caller keeps reading. A longer body is passed on uncut.
    if (length && response.body.size() < *length) return std::nullopt;
    return response;
}

// pushDesired compares these texts to decide whether a cover needs sending. Without a cover the
// result is the bare key, so a cover that turns up later for the same key counts as a change.
QString ScreenService::coverFingerprint(const QString& key, const std::optional<QImage>& cover) {
    if (!cover) return key;
    const QImage& image = *cover;
    const QString size = QString::number(image.width()) + u'x' + QString::number(image.height());
    // A null image has no bitmap and no encoded form.
    if (image.isNull()) return key + u'|' + size + QStringLiteral("|0");
    // Depths under 8 bits count as one byte a pixel. A 100-pixel row of a 1-bit image then asks
    // for 100 bytes where the line holds 16, and the check below falls back to a text without a
    // hash.
    const qint64 bytesPerPixel = std::max(1, image.depth() / 8);
    const qint64 rowBytes = bytesPerPixel * image.width();
    const qint64 hashed = rowBytes * image.height();
    const uchar* bits = image.constBits();
    if (hashed < 1 || image.bytesPerLine() < rowBytes || !bits)
        return key + u'|' + size + u'|' + QString::number(image.bytesPerLine());
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    const qsizetype stride = image.bytesPerLine();
    // Rows are hashed without their padding, which is not part of the picture: 3 pixels of 24 bits
    // use 9 bytes of a 12-byte line.
    for (int row = 0; row < image.height(); ++row) {
        const uchar* p = bits + qsizetype(row) * stride;
        for (qint64 j = 0; j < rowBytes; ++j) {
            hash ^= p[j];
            hash *= 0x100000001b3ULL;
        }
    }
    return key + u'|' + size + u'|' + QString::number(hashed) + u'|' + QString::number(hash);
}

std::optional<QByteArray> ScreenService::downscaledJPEG(const QImage& image, double maxEdge) {
    const QString size = QString::number(image.width()) + u'x' + QString::number(image.height());
    if (image.isNull()) {
        Log::info(QStringLiteral("[SCREEN] 封面编码失败：取 CGImage 失败（图尺寸 ") + size +
                  QStringLiteral("）"));
        return std::nullopt;
    }
    if (image.width() <= 0 || image.height() <= 0) return std::nullopt;
    QImage source = image;
    const double scale = maxEdge / std::max(image.width(), image.height());
    // Shrinks but does not enlarge. Both sides are truncated: 1000 x 667 with maxEdge 500 becomes
    // 500 x 333, and 1000 x 1 would become 500 x 0, which the check below refuses.
    if (scale < 1) {
        const int width = int(image.width() * scale);
        const int height = int(image.height() * scale);
        // Too thin to scale: the cover goes out as it is.
        if (width > 0 && height > 0) {
            QImage scaled =
                image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (!scaled.isNull()) source = scaled;
        }
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    if (!writer.canWrite()) {
        Log::info(QStringLiteral("[SCREEN] 封面编码失败：建 JPEG 编码器失败（") + size +
                  QStringLiteral("）"));
        return std::nullopt;
    }
    writer.setQuality(jpegQuality);
    if (!writer.write(source) || data.isEmpty()) {
        Log::info(QStringLiteral("[SCREEN] 封面编码失败：JPEG 落码失败（") + size +
                  QStringLiteral("）"));
        return std::nullopt;
    }
    return data;
}

QByteArray ScreenService::multipartBody(const QByteArray& jpeg) {
    const QByteArray boundary(coverBoundary);
    QByteArray body;
    body.reserve(jpeg.size() + 200);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"cover\"; filename=\"cover.jpg\"\r\n";
    body += "Content-Type: image/jpeg\r\n";
    body += "\r\n";
    body += jpeg;
    // This line break belongs to the closing delimiter, not to the JPEG; a delimiter has to start
    // on its own line.
    body += "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

bool ScreenService::isDnsLabel(const QString& name) {
    return isHostLabel(name);
}

bool ScreenService::isUsableToken(const QString& token) {
    if (token.isEmpty()) return false;
    return std::all_of(token.begin(), token.end(),
                       [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

bool ScreenService::isValidHost(const QString& host) {
    QStringView name = host;
    QStringView port;
    if (host.startsWith(u'[')) {
        const qsizetype close = host.indexOf(u']');
        if (close < 0) return false;
        const QString inside = host.mid(1, close - 1);
        QHostAddress address;
        if (inside.contains(u'%') || !address.setAddress(inside) ||
            address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
        const QStringView rest = QStringView(host).mid(close + 1);
        if (rest.isEmpty()) return true;
        return rest.startsWith(u':') && isPort(rest.mid(1));
    }
    const qsizetype colon = host.indexOf(u':');
    if (colon >= 0) {
        // A second colon means an IPv6 address without brackets, such as ::1, where a port could
        // not be told apart.
        if (host.indexOf(u':', colon + 1) >= 0) return false;
        name = QStringView(host).left(colon);
        port = QStringView(host).mid(colon + 1);
        if (!isPort(port)) return false;
    }
    // One trailing dot is allowed: "a.local." passes, but "a.." still leaves an empty label and
    // fails.
    if (name.endsWith(u'.')) name.chop(1);
    if (name.isEmpty() || name.size() > 253) return false;
    for (const QStringView label : name.split(u'.')) {
        if (!isHostLabel(label)) return false;
    }
    return true;
}
