#pragma once

#include "cloud/CloudService.h"
#include "cloud/FreeTodayWire.h"
#include "core/AppSettings.h"
#include "recommend/IFreeDailyService.h"

#include <QImage>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

class CoverService;

// The album the web service features each day, kept for the rest of that day (counted in
// Shanghai) with its cover. Main thread; it has no timer: the delegate asks it to refresh.
class FreeDailyService final : public IFreeDailyService {
public:
    static constexpr double firstBackoffSeconds = 600;
    static constexpr double maxBackoffSeconds = 7200;

    // A service of its own (tests); reads `path` at once.
    FreeDailyService(QString path, CloudService& cloud, NetHealth& health, CoverService& covers,
                     const RecommendSettings& settings);
    FreeDailyService(const FreeDailyService&) = delete;
    FreeDailyService& operator=(const FreeDailyService&) = delete;

    void refreshIfNeeded() override;
    std::optional<Daily> today() const override;
    std::optional<QImage> coverImage() const override;

    // Today in Asia/Shanghai, "yyyy-MM-dd".
    static QString todayString();
    static QJsonObject toJson(const Daily& daily);
    // Nothing unless all five keys are there as texts.
    static std::optional<Daily> fromJson(const QJsonObject& object);

    // Consecutive failed requests (tests).
    int failStreak() const { return failStreak_; }

private:
    void handleResult(const CloudResult<FreeToday>& result);
    void warmCover();
    void endBackoff();
    void load();
    void write(const Daily& daily);

    const QString path_;
    CloudService& cloud_;
    NetHealth& health_;
    CoverService& covers_;
    const RecommendSettings& settings_;

    std::optional<Daily> today_;
    std::optional<QImage> coverImage_;
    bool fetching_ = false;
    int failStreak_ = 0;
    double lastFailAt_;
    double nextRetryAt_;
    QString lastFailDay_;
    // Work handed back to the main queue checks it before touching the service.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
