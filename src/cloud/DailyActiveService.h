#pragma once

#include "cloud/IDailyActiveService.h"

// The daily active ping to the web service. Main thread.
class DailyActiveService final : public IDailyActiveService {
public:
    static DailyActiveService& shared();

    void reportIfNeeded() override;

private:
    DailyActiveService() = default;
};
