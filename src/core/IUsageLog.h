#pragma once

// What the application delegate needs of the usage log.
class IUsageLog {
public:
    virtual ~IUsageLog() = default;
    virtual void start() = 0;
    virtual void samplePerf() = 0;
};
