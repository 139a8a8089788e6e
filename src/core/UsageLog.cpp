/*
 * Counts traffic, tokens and process load, and appends them as JSON lines to a file that is
 * rotated by size. The public calls hand their work to one serial queue, and the counters, the
 * last CPU sample and the file are touched only there, so they need no lock. net() only adds to
 * totals, which the next samplePerf() writes out; ai() adds to them and also writes its own line.
 * The totals run from construction and are not reset by a sample.
 */
#include "core/UsageLog.h"

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "core/AppPaths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <cmath>
#include <sys/resource.h>
#include <unistd.h>

namespace {

QString usageFile() {
    return AppPaths::supportDir() + QStringLiteral("/usage.jsonl");
}
QString olderUsageFile() {
    return AppPaths::supportDir() + QStringLiteral("/usage.1.jsonl");
}

// User plus system time of all the process's threads, so the percentage derived from it can pass
// 100 on several cores.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident memory in bytes, or -1.
double residentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    bool ok = false;
    // The second field counts resident pages: 25600 pages of 4096 bytes are 104857600 bytes,
    // logged as 100 MB.
    const double pages = fields.size() > 1 ? fields[1].toDouble(&ok) : 0;
    return ok ? pages * double(sysconf(_SC_PAGESIZE)) : -1;
}

// One decimal place, halves away from zero.
double oneDecimal(double value) {
    return std::round(value * 10) / 10;
}

// Whole seconds in UTC, with the fraction floored away.
QString timestamp() {
    return QDateTime::fromMSecsSinceEpoch(qint64(std::floor(Clock::now())) * 1000, Qt::UTC)
        .toString(Qt::ISODate);
}

} // namespace

UsageLog::UsageLog() : queue_(std::make_unique<SerialQueue>(QStringLiteral("murvale.usage"))) {}

UsageLog::~UsageLog() {
    // Queued blocks hold a bare `this`. queue_ is declared first and so destroyed last, after the
    // counters; draining here lets the blocks finish while those still exist.
    queue_->drain();
}

UsageLog& UsageLog::shared() {
    // Never deleted, so a late call during static destruction still finds a live object. Its
    // destructor therefore does not run, and waitUntilIdle() is the way to wait for its lines.
    static auto* log = new UsageLog;
    return *log;
}

void UsageLog::start() {
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) version = QStringLiteral("?");
    queue_->async([this, version] {
        writeLine(QJsonObject{{"type", "start"}, {"version", version}});
    });
    // Queued after the start line; this first sample has nothing to compare with and logs a
    // cpu_pct of -1, but it sets the baseline for the next.
    samplePerf();
}

void UsageLog::samplePerf() {
    queue_->async([this] {
        const double now = Clock::now();
        const double cpu = processCpuSeconds();
        double cpuPct = -1;
        if (lastCPUSeconds_ >= 0 && lastSampleAt_) {
            const double dt = now - *lastSampleAt_;
            // 1.5 CPU seconds over 60 elapsed seconds give 2.5. A clock that stood still or went
            // back leaves -1.
            if (dt > 0) cpuPct = (cpu - lastCPUSeconds_) / dt * 100;
        }
        lastCPUSeconds_ = cpu;
        lastSampleAt_ = now;
        const double resident = residentBytes();
        const double memMB = resident < 0 ? -1 : resident / 1048576.0;

        QJsonObject hosts;
        for (auto it = hostIn_.begin(); it != hostIn_.end(); ++it)
            hosts.insert(it.key(), it.value());
        writeLine(QJsonObject{
            {"type", "perf"},
            {"mem_mb", oneDecimal(memMB)},
            {"cpu_pct", oneDecimal(cpuPct)},
            {"net_in", netIn_},
            {"net_out", netOut_},
            {"hosts_in", hosts},
            {"tok_prompt", tokPrompt_},
            {"tok_completion", tokCompletion_},
        });
    });
}

void UsageLog::net(const QString& host, qint64 bytesIn, qint64 bytesOut) {
    queue_->async([this, host, bytesIn, bytesOut] {
        netIn_ += bytesIn;
        netOut_ += bytesOut;
        // Traffic reported through ai() has no host, so the hosts' sum can be below net_in.
        if (bytesIn > 0) hostIn_[host] += bytesIn;
    });
}

void UsageLog::ai(const QString& model, const QString& context, qint64 promptTokens,
                  qint64 completionTokens, bool estimated, qint64 bytesIn, qint64 bytesOut) {
    queue_->async([=, this] {
        tokPrompt_ += promptTokens;
        tokCompletion_ += completionTokens;
        netIn_ += bytesIn;
        netOut_ += bytesOut;
        writeLine(QJsonObject{
            {"type", "ai"},
            {"model", model},
            {"context", context},
            {"prompt_tokens", promptTokens},
            {"completion_tokens", completionTokens},
            {"estimated", estimated},
        });
    });
}

void UsageLog::writeLine(QJsonObject record) {
    record.insert(QStringLiteral("ts"), timestamp());
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    // Must come before the existence check: after a rotation the line has to start a fresh file.
    rotateIfNeeded();
    QFile file(usageFile());
    if (file.exists()) {
        // An existing file that cannot be opened is left alone: replacing it would lose its
        // records for the sake of one line.
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write(line);
        return;
    }
    // A fresh file; the writer never creates the data folder, so without it the record is dropped.
    QSaveFile fresh(usageFile());
    if (fresh.open(QIODevice::WriteOnly)) {
        fresh.write(line);
        fresh.commit();
    }
}

void UsageLog::rotateIfNeeded() {
    const QFileInfo info(usageFile());
    // The size is tested before the new line is added, so a file can end up past the limit by its
    // last line.
    if (!info.exists() || info.size() <= rotateAbove) return;
    // QFile::rename does not overwrite, so the older file has to go first; one older generation is
    // kept.
    QFile::remove(olderUsageFile());
    QFile::rename(usageFile(), olderUsageFile());
}

void UsageLog::waitUntilIdle() {
    queue_->drain();
}
