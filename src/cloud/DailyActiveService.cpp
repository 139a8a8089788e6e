#include "cloud/DailyActiveService.h"

#include "cloud/NetHealth.h"
#include "platform/UserDefaults.h"

DailyActiveService& DailyActiveService::shared() {
    static auto* instance = new std::shared_ptr<DailyActiveService>(
        create(CloudService::shared(), NetHealth::sharedPointer()));
    return **instance;
}

std::shared_ptr<DailyActiveService> DailyActiveService::create(CloudService cloud,
                                                               std::shared_ptr<NetHealth> health) {
    return std::shared_ptr<DailyActiveService>(
        new DailyActiveService(std::move(cloud), std::move(health)));
}

DailyActiveService::DailyActiveService(CloudService cloud, std::shared_ptr<NetHealth> health)
    : d(UserDefaults::standard()), lastFailAt(NetHealth::distantPast),
      nextRetryAt(NetHealth::distantPast), cloud_(std::move(cloud)), health_(std::move(health)) {}

void DailyActiveService::reportIfNeeded() {}

QString DailyActiveService::todayString() {
    return QString();
}

double DailyActiveService::backoffSeconds(qint64) {
    return 600;
}

void DailyActiveService::finished(const QString&, bool) {}
