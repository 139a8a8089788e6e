/*
 * Downloads from a fake server on this machine to test what ends up in the file, what progress is
 * reported and which error a failure gives. The helper turns the loader's callbacks into a
 * blocking call that returns the response together with the recorded progress steps. The
 * response's own body stays empty, so the tests read the file back to see what arrived.
 */
#include "net/UrlLoader.h"
#include "support/FakeHttpServer.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace {

struct Download {
    HttpResponse response;
    // Bytes written so far and the expected total, in the order reported; the total is -1 if the
    // server announced none.
    std::vector<std::pair<qint64, qint64>> progress;
};

// Downloads into `path` and waits for the end.
Download download(const QUrl& url, const QString& path, qint64 cap = 32 * 1024 * 1024) {
    HttpRequest request;
    request.url = url;
    request.timeout = 10;
    request.maxBodyBytes = cap;
    // Shared with the callback because set_value may still be at work when the waiting thread
    // wakes; a promise local to this function could be destroyed under it.
    auto promise = std::make_shared<std::promise<HttpResponse>>();
    auto future = promise->get_future();
    auto seen = std::make_shared<std::pair<std::mutex, std::vector<std::pair<qint64, qint64>>>>();
    UrlLoader::shared().download(
        request, path,
        [seen](qint64 written, qint64 total) {
            // Progress may be reported from another thread than the one that copies the list
            // below.
            std::lock_guard lock(seen->first);
            seen->second.emplace_back(written, total);
        },
        [promise](const HttpResponse& response) { promise->set_value(response); });
    // The wait is longer than the request's own timeout of 10, so a stalled transfer comes back as
    // an error response first.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Download result{future.get(), {}};
    std::lock_guard lock(seen->first);
    result.progress = seen->second;
    return result;
}

// Empty for a file that cannot be opened as well, so a test for a missing file has to ask
// QFileInfo instead.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(UrlLoaderDownload, BodyGoesToTheFileWithProgressAgainstTheAnnouncedLength) {
    FakeHttpServer server;
    const QByteArray body(3 * 1024 * 1024 + 7, 'z');
    server.route("/pkg", FakeReply::json(body));
    server.route("/missing", FakeReply::json("not here", 404));
    QTemporaryDir dir;
    const QString path = dir.filePath("pkg.part");
    ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly)); // an old file is emptied first

    const Download got = download(server.url("/pkg"), path);
    EXPECT_TRUE(got.response.transportOk()) << got.response.errorCode;
    EXPECT_EQ(got.response.status, 200);
    EXPECT_TRUE(got.response.body.isEmpty());
    EXPECT_EQ(contents(path), body);
    ASSERT_FALSE(got.progress.empty());
    // Starting at 0 with a strict comparison rules out empty and repeated steps. The last one must
    // reach 3 * 1024 * 1024 + 7 = 3145735, so the odd bytes at the end are reported too.
    qint64 last = 0;
    for (const auto& [written, total] : got.progress) {
        EXPECT_EQ(total, body.size());
        EXPECT_GT(written, last);
        last = written;
    }
    EXPECT_EQ(last, body.size());

    // An error status is a reply like any other: its body is kept.
    const Download missing = download(server.url("/missing"), path);
    EXPECT_TRUE(missing.response.transportOk());
    EXPECT_EQ(missing.response.status, 404);
    // These 8 bytes went to the path that held 3145735, so an exact match also shows that nothing
    // of the old file is left.
    EXPECT_EQ(contents(path), "not here");
}

TEST(UrlLoaderDownload, UnannouncedLengthReportsMinusOne) {
    FakeHttpServer server;
    FakeReply stream;
    stream.streamBytes = 2 * 1024 * 1024;
    stream.announceLength = false;
    server.route("/stream", stream);
    QTemporaryDir dir;
    const Download got = download(server.url("/stream"), dir.filePath("s"));
    EXPECT_TRUE(got.response.transportOk()) << got.response.errorCode;
    EXPECT_EQ(QFileInfo(dir.filePath("s")).size(), stream.streamBytes);
    ASSERT_FALSE(got.progress.empty());
    for (const auto& step : got.progress)
        EXPECT_EQ(step.second, -1);
}

TEST(UrlLoaderDownload, FailuresLeaveNoFileBehind) {
    FakeHttpServer server;
    FakeReply huge;
    // 2 GiB, far above the cap used below. The cast comes first because the value does not fit an
    // int.
    huge.streamBytes = qint64(1) << 31;
    huge.announceLength = false;
    server.route("/huge", huge);
    FakeReply cut;
    // Announces 100 bytes but sends 7 and closes. Its cap of 1024 is not reached, so the lost
    // connection is the only cause of failure.
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial";
    server.route("/cut", cut);
    FakeReply redirect;
    redirect.status = 302;
    redirect.body = "redirect body";
    redirect.headers.emplaceBack("Location", server.url("/final").toEncoded());
    server.route("/go", redirect);
    server.route("/final", FakeReply::json("final body"));
    QTemporaryDir dir;

    struct Case {
        const char* path;
        qint64 cap;
        int error;
    };
    for (const Case& c : {Case{"/huge", 1024 * 1024, UrlError::DataLengthExceedsMaximum},
                          Case{"/cut", 1024, UrlError::NetworkConnectionLost}}) {
        const QString file = dir.filePath("f");
        const Download got = download(server.url(c.path), file, c.cap);
        EXPECT_EQ(got.response.errorCode, c.error) << c.path;
        EXPECT_FALSE(QFileInfo::exists(file)) << c.path;
    }
    // Passing the cap must stop the transfer itself. Buffers may take in more than the 1 MiB
    // allowed, but nowhere near the full 2 GiB.
    EXPECT_LT(server.bytesStreamed(), qint64(64) * 1024 * 1024);

    // The folder "none" does not exist, and that is found out before a request is sent. This has
    // to come before the redirect below, which does fetch /final and would spoil the count of 0.
    const Download noFolder = download(server.url("/final"), dir.filePath("none/f"));
    EXPECT_EQ(noFolder.response.errorCode, UrlError::CannotCreateFile);
    EXPECT_EQ(server.count("/final"), 0);

    // A redirect's own body never reaches the file.
    const Download followed = download(server.url("/go"), dir.filePath("r"));
    EXPECT_TRUE(followed.response.transportOk());
    EXPECT_EQ(contents(dir.filePath("r")), "final body");
}
