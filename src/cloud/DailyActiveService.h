#pragma once

#include "cloud/CloudService.h"
#include "cloud/IDailyActiveService.h"

#include <memory>

class NetHealth;
class UserDefaults;

// The daily active ping: at most one successful POST /active per day of Asia/Shanghai, one in
// flight, and a back-off after failures that a new day or any other cloud success ends. Main
// thread.
class DailyActiveService final : public IDailyActiveService,
                                 public std::enable_shared_from_this<DailyActiveService> {
public:
    static constexpr const char* lastDayKey = "lastActiveReportDay";

    // Over the standard user defaults; `health` tells of other requests' successes.
    static std::shared_ptr<DailyActiveService> create(CloudService cloud,
                                                      std::shared_ptr<NetHealth> health);

    void reportIfNeeded() override;

    // Today as "yyyy-MM-dd" in Asia/Shanghai (the system's zone if that is unknown).
    static QString todayString();
    // Seconds to wait after `failStreak` failures in a row: 600 doubling up to 7200.
    static double backoffSeconds(qint64 failStreak);

private:
    DailyActiveService(CloudService cloud, std::shared_ptr<NetHealth> health);
    void finished(const QString& day, bool ok);

    UserDefaults& d;
    bool reporting = false;
    qint64 failStreak = 0;
    double lastFailAt;
    double nextRetryAt;
    QString lastFailDay;
    CloudService cloud_;
    std::shared_ptr<NetHealth> health_;
};
