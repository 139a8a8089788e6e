#include "platform/StreamProcess.h"

#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>

#include <QList>

namespace {
// Main thread only.
QList<QPointer<QProcess>>& orphans() {
    static QList<QPointer<QProcess>> list;
    return list;
}
} // namespace

StreamProcess::StreamProcess(const QString& program, const QStringList& arguments)
    : process_(new QProcess(QCoreApplication::instance())) {
    process_->setProgram(program);
    process_->setArguments(arguments);
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process_, &QProcess::readyReadStandardOutput, process_, [this] {
        const QByteArray chunk = process_->readAllStandardOutput();
        if (!chunk.isEmpty() && onOutput) onOutput(chunk);
    });
    QObject::connect(process_, &QProcess::finished, process_,
                     [this](int code, QProcess::ExitStatus) {
                         // Output still in the pipe belongs before the end.
                         const QByteArray rest = process_->readAllStandardOutput();
                         if (!rest.isEmpty() && onOutput) onOutput(rest);
                         if (onFinished) onFinished(code);
                     });
}

StreamProcess::~StreamProcess() {
    QObject::disconnect(process_, nullptr, process_, nullptr);
    if (process_->state() == QProcess::NotRunning) {
        process_->deleteLater();
        return;
    }
    QProcess* orphan = process_;
    QObject::connect(orphan, &QProcess::finished, orphan, &QObject::deleteLater);
    orphan->terminate();
    QPointer<QProcess> guard(orphan);
    orphans().removeAll(nullptr);
    orphans().append(guard);
    MainQueue::after(2.0, [guard] {
        if (guard && guard->state() != QProcess::NotRunning) guard->kill();
    });
}

bool StreamProcess::start(QString* error) {
    process_->start(QIODevice::ReadOnly);
    if (!process_->waitForStarted(5000)) {
        if (error) *error = process_->errorString();
        return false;
    }
    return true;
}

bool StreamProcess::isRunning() const {
    return process_->state() != QProcess::NotRunning;
}

qint64 StreamProcess::processId() const {
    return process_->processId();
}

void StreamProcess::terminate() {
    if (isRunning()) process_->terminate();
}

void StreamProcess::kill() {
    if (isRunning()) process_->kill();
}

void StreamProcess::finishOrphans(int msecs) {
    for (const QPointer<QProcess>& orphan : std::as_const(orphans())) {
        if (!orphan || orphan->state() == QProcess::NotRunning) continue;
        if (!orphan->waitForFinished(msecs)) {
            orphan->kill();
            orphan->waitForFinished(1000);
        }
    }
    orphans().clear();
}
