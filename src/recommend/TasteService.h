#pragma once

#include "base/Dispatch.h"
#include "base/Result.h"
#include "base/StoreWriter.h"
#include "recommend/ITasteService.h"
#include "recommend/RecordStore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CloudService;

// What "taste.json" holds.
struct TasteState {
    QString text;
    // The recent albums the text was made from, most recent first.
    QStringList albumKeys;
    // The generation at exactly three albums has been started once.
    bool coldStartUsed = false;
    // Local "yyyy-MM-dd".
    QString lastEvalDay;

    bool operator==(const TasteState&) const = default;

    QJsonObject toJson() const;
    // Nothing unless all four keys are there with the right types.
    static std::optional<TasteState> fromJson(const QJsonObject& object);
};

// The one-sentence listening-taste text, made by the web service from the recent albums.
class TasteService final : public ITasteService {
public:
    // Gets each new text; the recommendation library installs its style swap here.
    using StyleSwap = std::function<void(const QString& taste)>;
    // Writes the encoded state over the file (atomically in the program).
    using Writer = std::function<Result<void>(const QString& path, const QByteArray& bytes)>;

    static constexpr int recentCount = 10;
    static constexpr qint64 coldStartAlbums = 3;
    static constexpr double replyWaitSeconds = 70;
    // How long a new text waits for its write before it is announced.
    static constexpr double newTextWriteSeconds = 10;

    // A service of its own (tests); loads `path` at once.
    TasteService(QString path, RecordStore& records, CloudService& cloud, Writer writer = {});
    ~TasteService() override;
    TasteService(const TasteService&) = delete;
    TasteService& operator=(const TasteService&) = delete;

    QString currentText() override;
    void evaluateOnPopoverOpen() override;
    void evaluateOnNewRecord() override;

    // Any thread; without one, a new text starts no swap.
    void setStyleSwap(StyleSwap swap);

    TasteState state();
    // Waits at most `seconds` until every save so far is on the disk, trying a failed one once
    // more; whether it got there (at quit, and in tests).
    bool flush(double seconds) { return writer_.flush(seconds); }
    bool isGenerating() const { return generating.load(); }

    // The reply as it is shown: trimmed, unquoted, on one line, at most one sentence past 50
    // characters. Empty when nothing is left.
    static QString cleanedText(const QString& reply);
    // User-perceived characters.
    static qsizetype characterCount(const QString& text);
    // Today in local time, "yyyy-MM-dd".
    static QString dayStamp();

private:
    // While the history is still loading: runs `evaluation` again on the main queue once it is
    // loaded, and says so.
    bool deferUntilLoaded(void (TasteService::*evaluation)());
    void generate(const QList<RecordStore::RecentAlbum>& recent);
    void runGeneration(const QList<RecordStore::RecentAlbum>& recent, const QStringList& keys);
    void save();
    void load();

    const QString path_;
    RecordStore& records_;
    CloudService& cloud_;
    // Saves go to the disk from here: an opening or a new record never waits for one.
    StoreWriter writer_;

    std::mutex stateLock;
    TasteState _state;
    // Serialises saves: each copies the state and hands it over inside it, so the last one handed
    // over, which the writer keeps, is the newest.
    std::mutex saveLock;
    std::atomic<bool> generating{false};
    std::mutex swapLock;
    StyleSwap styleSwap_;
    // Main-queue work checks it before touching the service.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last member: destroyed first, so queued work never outlives the rest of the service.
    SerialQueue queue{QStringLiteral("murvale.taste")};
};
