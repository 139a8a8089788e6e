#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <utility>

// Transport failure codes, in the numbering the program's messages use.
namespace UrlError {
constexpr int Unknown = -1;
constexpr int BadUrl = -1000;
constexpr int TimedOut = -1001;
constexpr int UnsupportedUrl = -1002;
constexpr int CannotFindHost = -1003;
constexpr int CannotConnectToHost = -1004;
constexpr int NetworkConnectionLost = -1005;
constexpr int NotConnectedToInternet = -1009;
constexpr int BadServerResponse = -1011;
constexpr int DataLengthExceedsMaximum = -1103;
constexpr int SecureConnectionFailed = -1200;
constexpr int ServerCertificateUntrusted = -1202;
constexpr int CannotCreateFile = -3000;
constexpr int CannotWriteToFile = -3003;
} // namespace UrlError

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpRequest {
    QUrl url;
    QByteArray method = "GET";
    HttpHeaders headers;
    QByteArray body;
    // Seconds without any transfer after which the request fails with UrlError::TimedOut.
    double timeout = 60;
    // Seconds from the start after which the request is aborted whatever it is doing, also with
    // UrlError::TimedOut: a server that dribbles bytes cannot hold a connection for ever.
    double deadline = 60;
    // The largest body taken; a reply that announces or sends more is cut off and fails with
    // UrlError::DataLengthExceedsMaximum.
    qint64 maxBodyBytes = 32 * 1024 * 1024;
    bool followRedirects = true;
};

struct HttpResponse {
    // The HTTP status; 0 when no reply arrived. 4xx and 5xx replies are replies, not failures.
    int status = 0;
    QByteArray body;
    HttpHeaders headers;
    // The address that answered, after redirects.
    QUrl url;
    // 0 when a reply arrived, else one of UrlError.
    int errorCode = 0;
    QString errorMessage;
    bool timedOut = false;

    bool transportOk() const { return errorCode == 0; }
    // Case-insensitive; empty when absent.
    QByteArray header(const QByteArray& name) const;
};

// The one HTTP client: a network thread that owns the connection manager. Only http and https
// addresses are fetched; TLS errors are never ignored.
class UrlLoader {
public:
    static UrlLoader& shared();

    // The completion runs on the loader's thread.
    void send(const HttpRequest& request, std::function<void(const HttpResponse&)> completion);

    // Blocks the calling thread (never the loader's own) for at most `waitSeconds`. When the wait
    // runs out first, the result is a time-out while the request goes on until its deadline:
    // `onFinished`, when given, still receives the real reply on the loader's thread. Every limit
    // runs on the time source (Clock).
    HttpResponse fetch(const HttpRequest& request, double waitSeconds,
                       std::function<void(const HttpResponse&)> onFinished = {});

    // Like send, but the body goes into the file at `path` (created or emptied) as it arrives,
    // and the response carries none; `maxBodyBytes` caps what is written. `progress` runs on the
    // loader's thread after each piece written, with the bytes written so far and the announced
    // length (-1 when the server announces none). Whatever the status, the body is kept; on a
    // transport failure the file is removed.
    void download(const HttpRequest& request, const QString& path,
                  std::function<void(qint64 written, qint64 total)> progress,
                  std::function<void(const HttpResponse&)> completion);

    bool isLoaderThread() const;

    static QString messageFor(int errorCode);

    struct Impl;

private:
    UrlLoader();
    Impl* impl_;
};
