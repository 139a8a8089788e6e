/*
 * Keeps a list of the MPRIS media players on a D-Bus connection. The follower lives on the
 * watcher's own queue, where it gathers bus names from signals and one initial listing, then asks
 * each player for its display names. After a change it copies its private map into State, the
 * mutex-guarded part that other threads read. Readers thus touch memory only, and can sleep on the
 * generation count until the next publish. Teardown goes through the same queue, so the follower
 * ends where it lived.
 */
#include "desktop/RunningAppsWatcher.h"

#include "base/Dispatch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QUuid>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

const QString mprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");
// Players asked after this many are not followed: a program registering names without end must
// not grow the list without end.
constexpr std::size_t maxPlayers = 256;
constexpr int askLimitMs = 5000;

} // namespace

struct RunningAppsWatcher::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    QList<RunningApplication> apps;
    // Rises with each publish, even one that carries an equal list; 0 means that the first look is
    // not over.
    quint64 generation = 0;

    void publish(QList<RunningApplication> next) {
        {
            std::lock_guard lock(mutex);
            apps = std::move(next);
            ++generation;
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        changed.notify_all();
    }
};

// Lives on the watcher's queue; every member is used there only.
class RunningAppsFollower : public QObject {
    Q_OBJECT
public:
    RunningAppsFollower(const QDBusConnection& bus,
                        std::shared_ptr<RunningAppsWatcher::State> state)
        : bus_(bus), state_(std::move(state)) {}

    void begin() {
        // Following first, then listing: a player that comes meanwhile is seen by one or both.
        bus_.connect(busService, busPath, busService, QStringLiteral("NameOwnerChanged"), this,
                     SLOT(nameOwnerChanged(QString, QString, QString)));
        const QDBusMessage listNames = QDBusMessage::createMethodCall(
            busService, busPath, busService, QStringLiteral("ListNames"));
        auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(listNames, askLimitMs), this);
        connect(call, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    const QDBusPendingReply<QStringList> reply = *finished;
                    if (reply.isValid()) {
                        // A name that a signal has already added keeps its entry and its pending
                        // request; adding it again would blank its names and ask twice.
                        for (const QString& name : reply.value())
                            if (name.startsWith(mprisPrefix) && !players_.count(name)) appear(name);
                    }
                    // Published even when the listing failed, so that a caller waiting past
                    // generation 0 is released.
                    publish();
                });
    }

public slots:
    // An empty old owner means the name arrived, an empty new owner means it left. With both set,
    // say ":1.5" to ":1.9", the name changed hands: the entry is dropped and the new owner is
    // asked afresh.
    void nameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner) {
        if (!name.startsWith(mprisPrefix)) return;
        if (!oldOwner.isEmpty()) players_.erase(name);
        if (!newOwner.isEmpty()) appear(name);
        publish();
    }

private:
    struct Player {
        // Number of the latest request for this name; a reply that carries another number is
        // stale.
        quint64 ask = 0;
        RunningApplication app;
    };

    // Lists the player at once with its bus name alone, and fills in the other names when the
    // reply comes. If a player is asked as number 4, leaves, and returns as number 5, the late
    // reply to 4 finds 5 in the map and is ignored.
    void appear(const QString& name) {
        if (players_.size() >= maxPlayers && !players_.count(name)) return;
        const quint64 ask = ++asks_;
        players_[name] = Player{ask, RunningApplication{{}, {}, name}};
        QDBusMessage getAll = QDBusMessage::createMethodCall(
            name, QStringLiteral("/org/mpris/MediaPlayer2"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
        getAll << QStringLiteral("org.mpris.MediaPlayer2");
        auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(getAll, askLimitMs), this);
        connect(call, &QDBusPendingCallWatcher::finished, this,
                [this, name, ask](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    const auto found = players_.find(name);
                    // A player that left, or left and came back, since it was asked.
                    if (found == players_.end() || found->second.ask != ask) return;
                    const QDBusPendingReply<QVariantMap> reply = *finished;
                    // A player that fails to answer in time stays listed, with its names empty.
                    if (!reply.isValid()) return;
                    const QVariantMap properties = reply.value();
                    found->second.app.desktopEntry =
                        properties.value(QStringLiteral("DesktopEntry")).toString();
                    found->second.app.localizedName =
                        properties.value(QStringLiteral("Identity")).toString();
                    publish();
                });
    }

    void publish() {
        QList<RunningApplication> apps;
        apps.reserve(qsizetype(players_.size()));
        for (const auto& [name, player] : players_)
            apps.append(player.app);
        state_->publish(std::move(apps));
    }

    QDBusConnection bus_;
    std::shared_ptr<RunningAppsWatcher::State> state_;
    std::map<QString, Player> players_;
    quint64 asks_ = 0;
};

struct RunningAppsWatcher::Follow {
    EventLoopQueue queue{QStringLiteral("murvale.running-apps")};
    QString connectionName;
    RunningAppsFollower* follower = nullptr;
};

// Returns before the bus is reached; the connection is made on the queue. The raw pointer stays
// valid there because the destructor waits for the queue before follow_ goes.
RunningAppsWatcher::RunningAppsWatcher(const QString& busAddress)
    : state_(std::make_shared<State>()), follow_(std::make_unique<Follow>()) {
    Follow* f = follow_.get();
    // A given address gets a connection under a unique name, since Qt hands back an existing
    // connection when a name is reused.
    if (!busAddress.isEmpty())
        f->connectionName = QStringLiteral("murvale-running-apps-") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces);
    f->queue.async([f, busAddress, state = state_] {
        const QDBusConnection bus =
            busAddress.isEmpty() ? QDBusConnection::sessionBus()
                                 : QDBusConnection::connectToBus(busAddress, f->connectionName);
        if (!bus.isConnected()) {
            // Nothing to follow: the list stays empty; a waiter learns that the first look is over.
            state->publish({});
            return;
        }
        f->follower = new RunningAppsFollower(bus, state);
        f->follower->setParent(f->queue.context());
        f->follower->begin();
    });
}

// Waits for the queue, so the follower is deleted on its own thread. Only a connection opened by
// name is closed; the session bus connection is shared by the process.
RunningAppsWatcher::~RunningAppsWatcher() {
    Follow* f = follow_.get();
    f->queue.sync([f] {
        delete f->follower;
        f->follower = nullptr;
        if (!f->connectionName.isEmpty()) QDBusConnection::disconnectFromBus(f->connectionName);
    });
}

QList<RunningApplication> RunningAppsWatcher::list() const {
    std::lock_guard lock(state_->mutex);
    return state_->apps;
}

quint64 RunningAppsWatcher::generation() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
}

// Returns true at once if the count is already past `generation` (3 given, 4 reached), and false
// if the time runs out first. Passing 0 waits for the first look to end.
bool RunningAppsWatcher::waitForChange(quint64 generation, double seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return state_->generation > generation; });
}

#include "RunningAppsWatcher.moc"
