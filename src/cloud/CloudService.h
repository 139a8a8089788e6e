#pragma once

#include "cloud/CloudError.h"
#include "cloud/NetHealth.h"
#include "core/ServiceAddress.h"
#include "net/UrlLoader.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Each feature's wire types sit in its own header (cloud/<Feature>Wire.h), which its callers
// include; the client only names them.
struct AlbumPair;
struct PoolAlbum;
struct Notice;
struct AppUpdate;
struct FreeToday;
struct EqBandWire;
struct EqTemplateWire;
struct EqFetchOutcome;
struct IntroPayload;
enum class ReportOutcome;

// The client of the maker's web service. Every request goes through `request`, which turns a
// reply into a JSON object or a CloudError and keeps NetHealth up to date. Completions run on the
// network thread (never the main thread), exactly once, except a URL that cannot be assembled,
// which completes at once inside the call. Nothing is logged or retried here: callers do that.
class CloudService {
public:
    using QueryItems = ::QueryItems;
    using Completion = std::function<void(const CloudResult<QJsonObject>&)>;
    using IntroPartial = std::function<void(const QString& textSoFar)>;
    using IntroCompletion = std::function<void(const CloudResult<IntroPayload>&)>;
    // Hands a request to the transport; the reply arrives on the network thread.
    using Sender =
        std::function<void(const HttpRequest&, std::function<void(const HttpResponse&)>)>;

    static constexpr const char* errorDomain = "MurvaleCloud";
    // The domain of errors the transport reports when no reply arrived.
    static constexpr const char* transportDomain = "UrlLoader";

    // Where the service lives: the environment variable "MURVALE_CLOUD_BASE" when set, else the
    // user-defaults key "cloudBaseURL" when set, else defaultBaseURL. Scheme and host, optionally
    // a path prefix, no trailing slash needed.
    static QString baseURL();
    static QString defaultBaseURL() { return QStringLiteral("https://api.murvale.app"); }
    static constexpr const char* baseURLKey = "cloudBaseURL";
    static constexpr const char* baseURLEnvironment = "MURVALE_CLOUD_BASE";

    // Seconds each endpoint waits without any transfer before it fails with a time-out.
    struct Timeouts {
        static constexpr double taste = 60;
        static constexpr double swap = 90;
        static constexpr double report = 30;
        static constexpr double pool = 30;
        static constexpr double notice = 30;
        static constexpr double appUpdate = 30;
        static constexpr double active = 30;
        static constexpr double freeToday = 30;
        static constexpr double eqTemplates = 15;
        static constexpr double introJob = 30;
        static constexpr double intro = 120;
    };

    // The service answers with small JSON documents: a longer reply is refused.
    static constexpr qint64 maxReplyBytes = 4 * 1024 * 1024;

    // A client of its own (tests): the health it reports to and, optionally, its transport.
    explicit CloudService(std::shared_ptr<NetHealth> health, Sender sender = {});

    // The one routine every endpoint uses. Returns at once. The URL is the base address followed
    // by `path`, with the query items percent-encoded in full (a value can never add or change an
    // item). A body makes the request carry "Content-Type: application/json" and the compact
    // JSON. Header fields with a name that is not a plain token or a value with control
    // characters are left out.
    void request(const QString& path, const QByteArray& method, const QueryItems& query,
                 const std::optional<QJsonObject>& body, double timeout,
                 const HttpHeaders& extraHeaders, Completion completion) const;

    // The error for a reply that the service refused or that could not be used.
    static CloudError humanError(const QString& code, int status);
    // The error for a request that got no reply; errors of domains other than the transport's
    // pass through unchanged.
    static CloudError humanTransportError(const CloudError& transportError);

    // POST /taste: the trimmed "text", also when empty.
    void fetchTaste(const QList<AlbumPair>& albums,
                    std::function<void(const CloudResult<QString>&)> completion) const;
    // POST /swap: each list element is artist + "|" + album. The "text" untrimmed.
    void fetchSwap(const QString& taste, const QStringList& active, const QStringList& cold,
                   const QStringList& heard,
                   std::function<void(const CloudResult<QString>&)> completion) const;
    // POST /report: every failure becomes `failed`.
    void report(const QString& artist, const QString& album,
                std::function<void(ReportOutcome)> completion) const;
    // GET /pool: every element in reply order; an empty list when "albums" is not a list of
    // objects.
    void fetchPool(std::function<void(const CloudResult<QList<PoolAlbum>>&)> completion) const;
    // GET /notice: always a Notice on success; an empty text means no notice.
    void fetchNotice(std::function<void(const CloudResult<Notice>&)> completion) const;
    // GET /app-update: judging the manifest is the caller's.
    void fetchAppUpdate(std::function<void(const CloudResult<AppUpdate>&)> completion) const;
    // POST /active: true exactly when the request succeeded and "ok" is true.
    void reportActive(const QString& version, std::function<void(bool)> completion) const;
    // GET /free/today: the reply as given.
    void fetchFreeToday(std::function<void(const CloudResult<FreeToday>&)> completion) const;
    // GET /eq/templates. A non-empty cachedRev of printable ASCII goes out as "X-Eq-Rev"; any
    // other value is left out, which the service reads as "no cache".
    void fetchEqTemplates(const std::optional<QString>& cachedRev,
                          std::function<void(const CloudResult<EqFetchOutcome>&)> completion) const;

    static EqTemplateWire parseEqTemplate(const QJsonObject& object);
    // An undefined value means "no value".
    static QList<EqBandWire> parseEqBands(const QJsonValue& value);

    // An album introduction through a generation job: POST /intro/job, then a poll of the job
    // 0.3 s after each reply. onPartial gets the whole text so far on every poll that carries
    // one; completion runs once, with the finished payload or an error (-1 when the 240 s budget
    // ran out, -2 when the text stalled for 60 s). A service without jobs (404 on the POST) is
    // asked once with GET /intro instead. Both run on the network thread; returns at once.
    void fetchIntroStreaming(const QString& artist, const QString& album, const QString& year,
                             bool trusted, IntroPartial onPartial,
                             IntroCompletion completion) const;

    // The job protocol of the introductions is built on these.
    // POST /intro/job: the job identifier. A reply without a non-empty "job" string fails with
    // code 0.
    void postIntroJob(const QString& artist, const QString& album, const QString& year,
                      bool trusted,
                      std::function<void(const CloudResult<QString>&)> completion) const;
    // GET /intro/job?id=<job>: one poll, the reply object as it came.
    void getIntroJob(const QString& job, Completion completion) const;
    // GET /intro: the one-request form, payload at the top level of the reply.
    void fetchIntro(const QString& artist, const QString& album, const QString& year, bool trusted,
                    std::function<void(const CloudResult<IntroPayload>&)> completion) const;
    static IntroPayload parseIntroPayload(const QJsonObject& object);

private:
    struct IntroJob;
    static void pollIntroJob(IntroJob job);
    static void restartIntroJob(IntroJob job);

    std::shared_ptr<NetHealth> health_;
    Sender sender_;
};
