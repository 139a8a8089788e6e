#pragma once

#include "base/Dispatch.h"
#include "base/StoreWriter.h"
#include "cloud/CloudService.h"
#include "cloud/IIntroService.h"
#include "cloud/IntroWire.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Album introductions: a complete one is served from "intros.json" in the data folder, anything
// else is fetched from the web service through its job protocol and stored. All work, and every
// touch of the cache, runs on the serial queue "murvale.intro"; the queue never waits on the
// network.
class IntroService final : public IIntroService, public std::enable_shared_from_this<IntroService> {
public:
    using Payload = IntroPayload;
    // How an introduction is fetched; CloudService::fetchIntroStreaming in the program.
    using Fetch = std::function<void(
        const QString& artist, const QString& album, const QString& year, bool trusted,
        CloudService::IntroPartial onPartial, CloudService::IntroCompletion completion)>;
    // The album's key in the recommendation library, when it has one there.
    using CanonicalKeySource = std::function<std::optional<QString>(
        const QString& artist, const QString& album, const QString& year)>;

    static constexpr int schemaVersion = 7;
    // How long a withheld album is answered from the cache.
    static constexpr double blockedMemorySeconds = 86400;
    static constexpr qsizetype minCompleteCharacters = 200;
    static constexpr qsizetype trimCharacters = 900;
    static constexpr qsizetype maxEntries = 3000;
    static constexpr const char* gateDomain = "MurvaleIntroGate";
    static constexpr const char* fileName = "intros.json";

    // A service over the intros.json of the current data folder (read at the first request),
    // fetching through `fetch`.
    static std::shared_ptr<IntroService> create(Fetch fetch);
    ~IntroService() override;
    IntroService(const IntroService&) = delete;
    IntroService& operator=(const IntroService&) = delete;

    // Returns at once. The completion runs on the introduction queue with the text to show (""
    // for nothing) or an error; partial texts arrive, unnormalised, on the network thread.
    void intro(const QString& artist, const QString& album, const QString& year,
               bool existenceTrusted, PartialHandler onPartial, Completion completion) override;
    std::optional<QString> source(const QString& key) override;
    void clearCacheAsync(std::function<void()> completion) override;
    void clearCache();
    // Must not be called on the introduction queue.
    void clearCacheAndWait();
    // Waits until everything queued so far has run and the file is written as it stands; never
    // on the introduction queue.
    void waitUntilIdle();
    // At quit: waits at most `seconds` until "intros.json" is on the disk as last stored,
    // trying a failed write once more; whether it got there. Any thread.
    bool flush(double seconds) { return writer_.flush(seconds); }

    // The library sits above this folder, so it hands its canonical key in from there. Without
    // one the key is albumKey(artist, album).
    void setCanonicalKeySource(CanonicalKeySource source);
    QString cacheKey(const QString& artist, const QString& album, const QString& year);

    // Splits at every line feed, trims spaces and tabs from each line, drops the empty ones and
    // joins the rest with single line feeds. Carriage returns are not trimmed.
    static QString normalizeParagraphs(const QString& text);
    // At most about maxChars characters, cut at a line end, else at a sentence end.
    static QString trimToParagraphs(const QString& text, qsizetype maxChars);
    // Ends with "。", "！" or "？" once white space and line breaks are trimmed.
    static bool endsWithSentence(const QString& text);
    // User-perceived characters.
    static qsizetype characterCount(const QString& text);

private:
    // One stored introduction; the JSON keys in intros.json are the field names.
    struct Entry {
        QString promptHash;
        QString text;
        std::optional<bool> unverified;
        std::optional<qint64> sv;
        std::optional<bool> singlePara;
        std::optional<bool> blocked;
        std::optional<double> blockedAt;
        std::optional<QString> source;
        std::optional<double> storedAt;

        // Nothing when a field is missing or of the wrong type.
        static std::optional<Entry> decode(const QJsonValue& value);
        QJsonObject encode() const;
    };

    IntroService(Fetch fetch, QString path);

    void load();
    void serve(const QString& artist, const QString& album, const QString& year, bool trusted,
               PartialHandler onPartial, Completion completion);
    void finish(const QString& artist, const QString& album, const QString& key,
                const CloudResult<Payload>& result, const Completion& completion);
    void store(Entry entry, const QString& key);
    void save();
    void performClear();

    Fetch fetch_;
    QString path_;
    // The cache by key, and the same entries as they go into the file, kept side by side so a
    // store does not encode every entry again. Queue only.
    bool loaded_ = false;
    QHash<QString, Entry> cache_;
    QJsonObject encoded_;
    std::mutex keySourceMutex_;
    CanonicalKeySource canonicalKeySource_;
    // The file goes to the disk from here, in the order the queue hands it over; a clear hands
    // over empty bytes, which remove it.
    StoreWriter writer_;
    // Last: it finishes its work before the state above goes.
    SerialQueue queue_;
};
