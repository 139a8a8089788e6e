#pragma once

#include "core/IUsageLog.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

class SerialQueue;

// A local record of resource use: "usage.jsonl" in the data folder, one JSON object per line.
class UsageLog final : public IUsageLog {
public:
    static UsageLog& shared();

    void start() override;
    void samplePerf() override;
    void net(const QString& host, qint64 bytesIn, qint64 bytesOut);
    void ai(const QString& model, const QString& context, qint64 promptTokens,
            qint64 completionTokens, bool estimated, qint64 bytesIn, qint64 bytesOut);

    // Waits until the work submitted so far is done.
    void drainForTests();
    // Back to the state of a fresh launch.
    void resetForTests();

    static constexpr qint64 rotateAbove = 8388608;

private:
    UsageLog();
    void writeLine(QJsonObject record);
    void rotateIfNeeded();

    SerialQueue* queue_;
    qint64 netIn_ = 0;
    qint64 netOut_ = 0;
    QHash<QString, qint64> hostIn_;
    qint64 tokPrompt_ = 0;
    qint64 tokCompletion_ = 0;
    double lastCPUSeconds_ = -1.0;
    std::optional<double> lastSampleAt_;
};
