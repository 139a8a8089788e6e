#pragma once

// What the application delegate needs of the daily active ping.
class IDailyActiveService {
public:
    virtual ~IDailyActiveService() = default;
    // Safe to call every 30 s: sends at most one ping a day.
    virtual void reportIfNeeded() = 0;
};
