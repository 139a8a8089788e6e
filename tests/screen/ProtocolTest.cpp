/*
 * Pins down what the screen link puts on the wire and how it reads a reply, mostly by calling
 * static helpers of ScreenService with plain values and comparing the results exactly. Tables of
 * cases cover the response parser and the host check; the other plain tests cover tokens, the
 * upload body, the cover fingerprint and the JPEG scaling. The last test needs the ScreenTest
 * fixture, because the request target depends on the stored token and on whether the display is
 * awake.
 */
#include "ScreenFixture.h"

#include "core/StableHash.h"

#include <QBuffer>
#include <QImageReader>

namespace {

struct ParseCase {
    const char* name;
    QByteArray bytes;
    // False covers both a reply that still needs bytes and one whose status cannot be read:
    // parseResponse returns an empty optional for either. Rows with false leave out status and
    // body, which are then not compared.
    bool complete;
    int status = 0;
    QByteArray body = {};
};

} // namespace

TEST(ScreenProtocol, ResponseEndsAsTheHeaderAndLengthSay) {
    // Without a usable Content-Length the end of the header completes the reply, and the body is
    // what has arrived by then. A usable length is a minimum, not a cut: length 1 with "abc" gives
    // all three bytes. When the field is repeated the last one decides, so 2 then 5 still waits
    // with "ab" in hand, while 9 then a blank counts as no length.
    const QList<ParseCase> cases = {
        {"no blank line yet", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false},
        {"no length: complete with the header", "HTTP/1.1 200 OK\r\n\r\n{\"a\"", true, 200,
         "{\"a\""},
        {"length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789", false},
        {"length reached", "HTTP/1.1 200 OK\r\ncontent-LENGTH:\t20 \r\n\r\n01234567890123456789",
         true, 200, "01234567890123456789"},
        {"bytes beyond the length stay", "HTTP/1.1 404 NF\r\nContent-Length: 1\r\n\r\nabc", true,
         404, "abc"},
        {"a length that is no number counts as none",
         "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nab", true, 200, "ab"},
        {"the last length wins",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nab", false},
        {"a blank last length is none",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length:  \r\n\r\nab", true, 200, "ab"},
        {"signed status", "HTTP/1.1 +201 Created\r\n\r\n", true, 201, ""},
        {"status that is no number", "HTTP/1.1 abc OK\r\n\r\n", false},
        {"status line of one piece", "HTTP/1.1\r\n\r\n", false},
        {"extra spaces between pieces", "HTTP/1.1   503   Busy\r\n\r\n", true, 503, ""},
        {"head that is not UTF-8", "HTTP/1.1 200 \xff\xfe\r\n\r\n", false},
        {"a name without value is skipped", "HTTP/1.1 200 OK\r\nContent-Length:\r\nX: 1\r\n\r\nq",
         true, 200, "q"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ScreenService::parseResponse(c.bytes);
        // A mismatch here leaves the whole test, not just this case, so later rows are not tried.
        ASSERT_EQ(parsed.has_value(), c.complete);
        if (!parsed) continue;
        EXPECT_EQ(parsed->status, c.status);
        EXPECT_EQ(parsed->body, c.body);
    }
}

TEST(ScreenProtocol, HostsAndNamesThatMayGoOnTheWire) {
    // A port must lie in 1 to 65535, so 0 and 65536 sit just outside the two ends. IPv6 addresses
    // need their brackets, and a zone such as %25eth0 is refused. One trailing dot after a name is
    // accepted, but dots alone are no host.
    const QList<std::pair<QString, bool>> hosts = {
        {"murvale-screen.local", true},
        {"127.0.0.1:8080", true},
        {"[::1]:80", true},
        {"[fe80::1]", true},
        {"screen.local.", true},
        {"a b.local", false},
        {"screen.local\r\nX-Evil: 1", false},
        {"screen.local/path", false},
        {"screen.local:0", false},
        {"screen.local:65536", false},
        {"::1", false},
        {"[fe80::1%25eth0]", false},
        {"user@screen.local", false},
        {"", false},
        {"..", false},
    };
    for (const auto& [host, valid] : hosts)
        EXPECT_EQ(ScreenService::isValidHost(host), valid) << host.toStdString();

    EXPECT_TRUE(ScreenService::isDnsLabel(QStringLiteral("Murvale-Screen-01")));
    EXPECT_FALSE(ScreenService::isDnsLabel(QStringLiteral("Living Room")));
    EXPECT_FALSE(ScreenService::isDnsLabel(QStringLiteral("a.b")));
    // A DNS label holds at most 63 characters, so 64 is the first length that is too long.
    EXPECT_FALSE(ScreenService::isDnsLabel(QString(64, u'a')));
    EXPECT_FALSE(ScreenService::isDnsLabel(QStringLiteral("屏幕")));

    // The signs & and = pass although they have a meaning in a query; requestTarget escapes them
    // when it adds the token.
    EXPECT_TRUE(ScreenService::isUsableToken(QStringLiteral("a&d=0~!")));
    for (const QString& bad :
         {QStringLiteral("a b"), QStringLiteral("ab\r\nc"), QString(), QStringLiteral("tök")})
        EXPECT_FALSE(ScreenService::isUsableToken(bad)) << bad.toStdString();
}

TEST(ScreenProtocol, MultipartBodyByteForByte) {
    // The picture bytes are not valid UTF-8, so a detour through text would change them. The line
    // break after them belongs to the closing boundary, not to the picture.
    EXPECT_EQ(
        ScreenService::multipartBody(QByteArray("\xff\xd8JPEG\xff\xd9", 8)),
        QByteArray("--MurvaleCoverBoundary7A3F\r\n"
                   "Content-Disposition: form-data; name=\"cover\"; filename=\"cover.jpg\"\r\n"
                   "Content-Type: image/jpeg\r\n"
                   "\r\n"
                   "\xff\xd8JPEG\xff\xd9\r\n"
                   "--MurvaleCoverBoundary7A3F--\r\n"));
}

TEST(ScreenProtocol, FingerprintHashesPixelRowsWithoutPadding) {
    const QString key = QStringLiteral("artist|album");
    // No cover leaves the bare key, while a null image still adds its size and a byte count of 0,
    // so the two states stay distinct.
    EXPECT_EQ(ScreenService::coverFingerprint(key, std::nullopt), key);
    EXPECT_EQ(ScreenService::coverFingerprint(key, QImage()), key + "|0x0|0");

    // Grey pixels spelling "abc" / "def": the hash is the string hash of the bytes.
    uchar tight[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // The image wraps the array without copying it, so the array must outlive it. The last number
    // is the row length: 3 bytes, with no padding.
    const QImage plain(tight, 3, 2, 3, QImage::Format_Grayscale8);
    // stableHashHex returns hex digits but the fingerprint carries the hash in decimal, hence the
    // parse in base 16 and the QString::number below.
    const quint64 expected = stableHashHex(QByteArray("abcdef")).toULongLong(nullptr, 16);
    EXPECT_EQ(ScreenService::coverFingerprint(key, plain),
              key + "|3x2|6|" + QString::number(expected));

    // Rows are 8 bytes apart here: 3 pixels and 5 bytes of padding, filled differently in the two
    // rows. Hashing the padding would give one picture different fingerprints depending on how it
    // was allocated.
    uchar padded[] = {'a', 'b', 'c', 0, 0, 0, 0, 0, 'd', 'e', 'f', 1, 2, 3, 4, 5};
    const QImage withPadding(padded, 3, 2, 8, QImage::Format_Grayscale8);
    EXPECT_EQ(ScreenService::coverFingerprint(key, withPadding),
              ScreenService::coverFingerprint(key, plain));
    EXPECT_NE(ScreenService::coverFingerprint(QStringLiteral("other|album"), plain),
              ScreenService::coverFingerprint(key, plain));

    // One bit per pixel: rows hold fewer bytes than pixels, so the row length stands in.
    QImage mono(40, 3, QImage::Format_Mono);
    mono.fill(0);
    // 40 pixels at one bit take 5 bytes, which QImage pads to 8, so the expected text ends in
    // "|40x3|8" and no hash follows.
    EXPECT_EQ(ScreenService::coverFingerprint(key, mono),
              key + "|40x3|" + QString::number(mono.bytesPerLine()));
}

TEST(ScreenProtocol, CoversAreEncodedAsJpegOfAtMost720Pixels) {
    TempHome home;
    const auto decode = [](const QByteArray& data) {
        QBuffer buffer;
        // The buffer is left closed because QImageReader opens its device itself.
        buffer.setData(data);
        QImageReader reader(&buffer);
        EXPECT_EQ(reader.format(), "jpeg");
        return reader.read();
    };
    QImage wide(1200, 600, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    const auto big = ScreenService::downscaledJPEG(wide, 720);
    ASSERT_TRUE(big);
    // The longer side sets the scale: 720 / 1200 is 0.6, and 600 rows become 360.
    EXPECT_EQ(decode(*big).size(), QSize(720, 360));

    QImage small(300, 200, QImage::Format_ARGB32);
    small.fill(Qt::red);
    const auto kept = ScreenService::downscaledJPEG(small, 720);
    ASSERT_TRUE(kept);
    // An image already within the limit keeps its size; it is not enlarged to 720.
    EXPECT_EQ(decode(*kept).size(), QSize(300, 200));

    EXPECT_FALSE(ScreenService::downscaledJPEG(QImage(), 720));
    Log::flush();
    EXPECT_TRUE(home.systemLog().contains("[SCREEN] 封面编码失败：取 CGImage 失败（图尺寸 0x0）"));
}

TEST_F(ScreenTest, PairedRequestsCarryTokenAndDisplayState) {
    // Until a token is stored the path goes out unchanged, without the display state either.
    EXPECT_EQ(service->requestTarget("/status"), "/status");
    secrets->put(tokenService, {}, QStringLiteral("  tok-1\n"));
    reread();
    // The blanks and the line break around the stored token are trimmed. The first parameter is
    // joined with ? here, but with & when the path already has a query, as below.
    EXPECT_EQ(service->requestTarget("/status"), "/status?t=tok-1&d=1");
    EXPECT_EQ(service->requestTarget("/state?x=1"), "/state?x=1&t=tok-1&d=1");
    display->sleep();
    EXPECT_EQ(service->requestTarget("/pair"), "/pair?t=tok-1&d=0");
    display->wake();
    EXPECT_EQ(service->requestTarget("/pair"), "/pair?t=tok-1&d=1");
    // A token from an old store that could break the request goes out escaped.
    secrets->put(tokenService, {}, QStringLiteral("a&d=0 x\r\nHost: y"));
    reread();
    // Unescaped, the token's own d=0 would come before the real d=1, and its line break would end
    // the request line early.
    EXPECT_EQ(service->requestTarget("/status"), "/status?t=a%26d%3D0%20x%0D%0AHost%3A%20y&d=1");
}
