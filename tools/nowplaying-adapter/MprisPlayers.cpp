/*
 * Turns loosely typed D-Bus values into Qt maps and strings, and delivers a numbered playback
 * command to one MPRIS player. The target is picked in two steps: the player a running stream
 * names over the bus, or, when that gives nothing usable, the highest ranked player among the
 * registered names. Calls to the stream and to players block, each with its own time limit, and a
 * failed call counts as an empty answer until the final command, whose error is printed and
 * returned as an exit status.
 */
#include "MprisPlayers.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QStringList>

#include <cstdio>

namespace Mpris {

namespace {
// Some players wrap a value in one variant too many.
QVariant unwrapped(QVariant value) {
    // A loop, so that any depth of wrapping is peeled off; a value of another type, or an invalid
    // one, passes through unchanged.
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}
} // namespace

QVariantMap toMap(const QVariant& wrapped) {
    const QVariant value = unwrapped(wrapped);
    // A map nested in a variant can arrive still marshalled, and toMap() alone would make an empty
    // map of it.
    if (value.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(value);
    return value.toMap();
}

QString text(const QVariant& wrapped) {
    const QVariant value = unwrapped(wrapped);
    // Lists come before the plain conversion, because toString() gives an empty string for a list
    // of several entries.
    if (value.metaType() == QMetaType::fromType<QStringList>())
        return value.toStringList().join(QStringLiteral(", "));
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QStringList>(value).join(QStringLiteral(", "));
    return value.toString();
}

namespace {

// Empty on an error or after one second without an answer; likeliestPlayer still counts such a
// player, at the lowest rank.
QString playbackStatus(QDBusConnection& bus, const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        name, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << playerInterface << QStringLiteral("PlaybackStatus");
    const QDBusReply<QDBusVariant> reply = bus.call(call, QDBus::Block, 1000);
    return reply.isValid() ? reply.value().variant().toString() : QString();
}

// The player a running stream follows, when there is one and it is still on the bus.
QString followedPlayer(QDBusConnection& bus) {
    QDBusMessage call = QDBusMessage::createMethodCall(adapterService, adapterPath, adapterService,
                                                       QStringLiteral("ActivePlayer"));
    const QDBusReply<QString> reply = bus.call(call, QDBus::Block, 500);
    // With no stream running the call fails; a stream that follows nobody answers with an empty
    // name, which the prefix test turns away.
    if (!reply.isValid() || !reply.value().startsWith(prefix)) return QString();
    const QDBusReply<bool> present = bus.interface()->isServiceRegistered(reply.value());
    return present.isValid() && present.value() ? reply.value() : QString();
}

// Without a stream to ask: the player that plays, else a paused one, else any.
QString likeliestPlayer(QDBusConnection& bus) {
    const QDBusReply<QStringList> names = bus.interface()->registeredServiceNames();
    if (!names.isValid()) return QString();
    QString chosen;
    // Each player ranks at least 1, so the first one found beats this 0. Ties keep the earlier
    // name: stopped, paused, paused gives 1, 2, 2 and picks the second.
    int rank = 0;
    for (const QString& name : names.value()) {
        if (!name.startsWith(prefix)) continue;
        const QString status = playbackStatus(bus, name);
        const int r = status == QStringLiteral("Playing")  ? 3
                      : status == QStringLiteral("Paused") ? 2
                                                           : 1;
        if (r > rank) {
            rank = r;
            chosen = name;
        }
    }
    return chosen;
}

void print(std::FILE* stream, const QString& line) {
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

int send(QDBusConnection bus, const QString& number) {
    static const char* const methods[] = {"Play", "Pause", "PlayPause", "Stop", "Next", "Previous"};
    bool ok = false;
    const int command = number.toInt(&ok);
    // Keeps the index inside the six entries of `methods`; text such as "3x" already fails in
    // toInt.
    if (!ok || command < 0 || command > 5) {
        print(stderr, QStringLiteral("unknown command ") + number);
        return 2;
    }
    QString chosen = followedPlayer(bus);
    if (chosen.isEmpty()) chosen = likeliestPlayer(bus);
    if (chosen.isEmpty()) {
        print(stderr, QStringLiteral("no MPRIS player on the session bus"));
        return 1;
    }
    const QString method = QString::fromLatin1(methods[command]);
    QDBusMessage call = QDBusMessage::createMethodCall(chosen, objectPath, playerInterface, method);
    // A player that does not answer within two seconds also ends up as an error message here.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        print(stderr, method + QStringLiteral(" failed on ") + chosen + QStringLiteral(": ") +
                          reply.errorMessage());
        return 1;
    }
    print(stdout, method + QStringLiteral(" -> ") + chosen);
    return 0;
}

} // namespace Mpris
