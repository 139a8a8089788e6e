#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QLocalSocket;

// One running instance per user. The first process claims a local socket (with a lock file
// beside it); a later one hands its request to the first over that socket instead of running.
class SingleInstance {
public:
    enum class Claim { claimed, heldByAnother, unavailable };

    // `path` is the socket's path; the lock is `path` + ".lock".
    explicit SingleInstance(QString path = defaultPath());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // "murvale.sock" in the user's runtime folder ($XDG_RUNTIME_DIR).
    static QString defaultPath();

    // Main thread. A lock left by a process that has ended does not count.
    Claim claim();
    // On the main queue, with each message a later instance hands over.
    std::function<void(const QByteArray& message)> onMessage;

    // Hands `message` (one line) to the instance that holds `path`. `done` runs once on the main
    // queue: true when that instance confirmed, false when none did within `limit` seconds.
    static void send(const QString& path, const QByteArray& message, double limit,
                     std::function<void(bool delivered)> done);

    struct State;

private:
    void accept(QLocalSocket* peer);

    std::unique_ptr<State> d;
};
