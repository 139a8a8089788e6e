#pragma once

#include "base/Callback.h"
#include "base/SystemLog.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// One log of calls shared by every fake of a test, so the test can read the order of calls
// across services. An entry is "Service.member" with any arguments in parentheses; assigning a
// callback property is recorded as "Service.property=".
class CallLog {
public:
    // Any thread.
    void record(const QString& call);
    QStringList calls() const;
    // Only the entries that start with `prefix`.
    QStringList calls(const QString& prefix) const;
    int count(const QString& call) const;
    void clear();

    // Records every assignment of the property as name + "=".
    template <class Signature> void observe(Callback<Signature>& property, const QString& name) {
        property.onAssign([this, name] { record(name + QStringLiteral("=")); });
    }

    // For a step that no fake sees: before each entry recorded on the main thread (and at
    // checkWatches), a watch whose condition has come to hold is recorded once, under its name.
    void watch(const QString& name, std::function<bool()> holds);
    void checkWatches();

    // Copies every line handed to the system log into the log as "log: " + line, until
    // stopRecordingSystemLog or the end of the log.
    void recordSystemLog();
    void stopRecordingSystemLog();

    static QString text(bool value) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    }

private:
    struct Watch {
        QString name;
        std::function<bool()> holds;
        bool seen = false;
    };

    mutable std::mutex mutex_;
    QStringList calls_;
    std::vector<Watch> watches_;
    // Last: gone before what its lines are recorded into.
    std::unique_ptr<SystemLog::Capture> systemLog_;
};
