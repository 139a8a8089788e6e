#pragma once

#include "recommend/IFreeDailyService.h"

// The album the web service features each day. Main thread.
class FreeDailyService final : public IFreeDailyService {
public:
    static FreeDailyService& shared();

    void refreshIfNeeded() override;
    std::optional<Daily> today() const override;
    std::optional<QImage> coverImage() const override;

private:
    FreeDailyService() = default;
};
