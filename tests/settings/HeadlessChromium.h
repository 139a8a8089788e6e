#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWebSocket>

#include <functional>
#include <optional>

// Debian's Chromium, headless with a fresh profile, showing one page that the test drives over
// the DevTools protocol. Started and ended by pid; it resolves no name but those it is given,
// so nothing it loads leaves the machine.
class HeadlessChromium {
public:
    // `pump` runs the test's own pending work (the server's main-queue replies) while waiting.
    explicit HeadlessChromium(std::function<void()> pump);
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    // Opens `url`; `hostRules` map names to loopback ("rebound.example 127.0.0.1"). False with
    // `error()` set when the browser or its DevTools end did not come up.
    bool start(const QString& url, const QStringList& hostRules = {});
    const QString& error() const { return error_; }

    // The value of a script expression in the page (promises are awaited); nothing when it
    // threw or the page was between documents.
    std::optional<QJsonValue> eval(const QString& expression);
    // Evaluates until the expression is true; bounded in real time.
    bool waitFor(const QString& expression, int seconds = 20);
    // The last value `waitFor` saw, for failure messages.
    const QJsonValue& lastValue() const { return last_; }

private:
    bool waitUntil(const std::function<bool()>& done, int milliseconds);
    std::optional<QJsonObject> call(const QString& method, const QJsonObject& params);

    std::function<void()> pump_;
    QTemporaryDir profile_;
    QProcess process_;
    QWebSocket socket_;
    int nextId_ = 1;
    QHash<int, QJsonObject> replies_;
    QString error_;
    QJsonValue last_;
};
