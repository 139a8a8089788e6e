// A Secret Service whose one collection is locked and whose unlock prompt is never answered, as
// a keyring waiting for a password nobody types. It serves the session bus it is started on,
// prints "ready" once it holds the name, then one line for every call, and runs until killed.
//
// With "--late <secret> <ms>" the collection is unlocked and its one item, the cover display's
// token, holds <secret>; the first search is answered <ms> late, as a keyring that is slow at
// login is ("late" is printed when that answer goes out).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>

#include <cstdio>

// A secret as the service hands it over: session, parameters, value, content type.
struct SecretValue {
    // The fields are in the order they have on the bus; both streaming operators must follow it,
    // or the reader would take one field for another.
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};
Q_DECLARE_METATYPE(SecretValue)
using SecretMap = QMap<QDBusObjectPath, SecretValue>;
Q_DECLARE_METATYPE(SecretMap)

QDBusArgument& operator<<(QDBusArgument& out, const SecretValue& secret) {
    out.beginStructure();
    out << secret.session << secret.parameters << secret.value << secret.contentType;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, SecretValue& secret) {
    in.beginStructure();
    in >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    in.endStructure();
    return in;
}

namespace {

const QString root = QStringLiteral("/org/freedesktop/secrets");
// Built from root, as the paths below are, so it must stay after it: globals of one file are
// initialised from top to bottom.
const QString collection = root + QStringLiteral("/collection/login");
const QString item = collection + QStringLiteral("/1");
const QString prompt = root + QStringLiteral("/prompt/1");
const QString session = root + QStringLiteral("/session/1");

QList<QDBusObjectPath> paths(const QStringList& names) {
    QList<QDBusObjectPath> out;
    for (const QString& name : names)
        out << QDBusObjectPath(name);
    return out;
}

// Wraps the list as one typed argument, so that an empty list still goes out as an array of object
// paths.
QVariant pathList(const QStringList& names) {
    return QVariant::fromValue(paths(names));
}

// Answers for the service, its collection, item, session and prompt alike, telling them apart by
// the path of the call. lateSecret picks between the locked and the unlocked answers and is set
// before the object is registered.
class LockedKeyring final : public QDBusVirtualObject {
public:
    // Empty: locked, as above.
    QByteArray lateSecret;
    int firstAnswerMs = 0;

    QString introspect(const QString&) const override { return {}; }

    // Picks the answer by the member name alone. It returns true on each way out, which tells
    // QtDBus that the call was dealt with and needs no error from it.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        const QString member = message.member();
        const QString path = message.path();
        std::printf("%s %s\n", qPrintable(path), qPrintable(member));
        // Flushed before the answer is sent, so that a test reading through a pipe has the line by
        // the time its client goes on.
        std::fflush(stdout);
        const QList<QVariant> args = message.arguments();
        QDBusMessage reply = message.createReply();
        if (member == u"OpenSession") {
            if (args.value(0).toString() != u"plain") {
                bus.send(message.createErrorReply(
                    QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                    QStringLiteral("plain only")));
                return true;
            }
            reply << QVariant::fromValue(QDBusVariant(QString()))
                  << QVariant::fromValue(QDBusObjectPath(session));
        } else if (member == u"SearchItems" && unlocked()) {
            QMap<QString, QString> attributes;
            // A map of strings arrives still marshalled, so it is unpacked here by hand.
            args.value(0).value<QDBusArgument>() >> attributes;
            const bool token =
                attributes.value(QStringLiteral("service")) == u"murvale.screen-token";
            // Two lists, the unlocked matches and then the locked ones. A search for another
            // service finds nothing in either.
            reply << pathList(token ? QStringList{item} : QStringList{}) << pathList({});
            // The mark is set before the wait, so a second search that comes during it skips this
            // branch and is answered at once, ahead of the first. Whichever search comes first is
            // delayed, whether it matches or not.
            if (!searched_) {
                searched_ = true;
                // Both are captured by value, because the reply and the reference to the
                // connection are gone when the timer fires.
                QTimer::singleShot(firstAnswerMs, [bus, reply] {
                    QDBusConnection(bus).send(reply);
                    std::printf("late\n");
                    std::fflush(stdout);
                });
                return true;
            }
        } else if (member == u"GetSecrets" && unlocked()) {
            SecretMap secrets;
            // The one item is handed out whichever items the call asked for.
            secrets.insert(QDBusObjectPath(item), SecretValue{QDBusObjectPath(session),
                                                              {},
                                                              lateSecret,
                                                              QStringLiteral("text/plain")});
            reply << QVariant::fromValue(secrets);
        } else if (member == u"SearchItems") {
            // Reached only while locked, as the branch above takes the unlocked case. The service
            // answers with two lists, the item being in the locked one; a collection answers with
            // a single list.
            if (path == root)
                reply << pathList({}) << pathList({item});
            else
                reply << pathList({item});
        } else if (member == u"Unlock") {
            // Nothing is unlocked at once; the prompt's path tells the caller that it has to go
            // through the prompt first.
            reply << pathList({}) << QVariant::fromValue(QDBusObjectPath(prompt));
        } else if (member == u"ReadAlias") {
            reply << QVariant::fromValue(QDBusObjectPath(collection));
        } else if (member == u"CreateItem") {
            // The path "/" stands for no item yet, and the prompt is what the caller has to wait
            // for.
            reply << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))
                  << QVariant::fromValue(QDBusObjectPath(prompt));
        } else if (member == u"Prompt" || member == u"Dismiss") {
            // Never completed: the user never types the password.
        } else if (member == u"Get" || member == u"GetAll") {
            // The path alone selects the properties. Get names its property in the second
            // argument, after the interface, hence index 1; GetAll returns the whole map.
            const QVariantMap all = properties(path, !unlocked());
            if (member == u"Get")
                reply << QVariant::fromValue(QDBusVariant(all.value(args.value(1).toString())));
            else
                reply << all;
        } else if (member == u"Introspect") {
            reply << QStringLiteral("<node/>");
        } else {
            bus.send(message.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member));
            return true;
        }
        // The single send for the branches that fall through. The two errors and the delayed
        // search send their own answer and return before it, so no call is answered twice.
        bus.send(reply);
        return true;
    }

private:
    bool unlocked() const { return !lateSecret.isEmpty(); }

    // Static, so the lock state comes in as an argument. The times are quint64 to go out as
    // unsigned 64-bit numbers; a plain 0 would be sent as a 32-bit int.
    static QVariantMap properties(const QString& path, bool locked) {
        if (path == root) return {{QStringLiteral("Collections"), pathList({collection})}};
        if (path == collection)
            return {{QStringLiteral("Items"), pathList({item})},
                    {QStringLiteral("Label"), QStringLiteral("Login")},
                    {QStringLiteral("Locked"), locked},
                    {QStringLiteral("Created"), quint64(0)},
                    {QStringLiteral("Modified"), quint64(0)}};
        if (path == item)
            return {{QStringLiteral("Locked"), locked},
                    {QStringLiteral("Label"), QStringLiteral("secret")},
                    {QStringLiteral("Created"), quint64(0)},
                    {QStringLiteral("Modified"), quint64(0)}};
        return {};
    }

    bool searched_ = false;
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // QtDBus can marshal a custom type only once it is registered, so this comes before the object
    // can receive calls.
    qDBusRegisterMetaType<QList<QDBusObjectPath>>();
    qDBusRegisterMetaType<SecretValue>();
    qDBusRegisterMetaType<SecretMap>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    LockedKeyring keyring;
    const QStringList args = app.arguments();
    const qsizetype late = args.indexOf(QStringLiteral("--late"));
    // Both values must follow the option. With "--late abc 500" there are 4 arguments and late is
    // 1, so 3 < 4 holds; without the 500 it is 3 < 3, and the keyring stays locked.
    if (late > 0 && late + 2 < args.size()) {
        keyring.lateSecret = args.at(late + 1).toUtf8();
        keyring.firstAnswerMs = args.at(late + 2).toInt();
    }
    // SubPath sends the calls for the paths below root to the same object. It is registered before
    // the name is taken, so that a client that sees the name gets answers.
    if (!bus.registerVirtualObject(root, &keyring, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fprintf(stderr, "cannot serve the secrets on the bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
