#pragma once

#include "core/IUsageLog.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

class SerialQueue;

// A local record of resource use: "usage.jsonl" in the data folder, one JSON object per line.
class UsageLog final : public IUsageLog {
public:
    // The record the outside catalogues count their traffic in, for the whole run.
    static UsageLog& shared();
    UsageLog();
    // Finishes what was submitted.
    ~UsageLog() override;
    UsageLog(const UsageLog&) = delete;
    UsageLog& operator=(const UsageLog&) = delete;

    void start() override;
    void samplePerf() override;
    void net(const QString& host, qint64 bytesIn, qint64 bytesOut);
    void ai(const QString& model, const QString& context, qint64 promptTokens,
            qint64 completionTokens, bool estimated, qint64 bytesIn, qint64 bytesOut);

    // Waits until the work submitted so far is done.
    void waitUntilIdle();

    static constexpr qint64 rotateAbove = 8388608;

private:
    void writeLine(QJsonObject record);
    void rotateIfNeeded();

    std::unique_ptr<SerialQueue> queue_;
    qint64 netIn_ = 0;
    qint64 netOut_ = 0;
    QHash<QString, qint64> hostIn_;
    qint64 tokPrompt_ = 0;
    qint64 tokCompletion_ = 0;
    double lastCPUSeconds_ = -1.0;
    std::optional<double> lastSampleAt_;
};
