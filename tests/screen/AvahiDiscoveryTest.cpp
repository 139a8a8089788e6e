/*
 * Checks display discovery against a real Avahi daemon. The first test makes sure that the tools
 * and a private namespace are available, then starts this same program under unshare with a filter
 * for the second, normally disabled test. That one builds up the network link, a fresh /run, a
 * system bus and the daemon, in that order because each later part relies on the earlier ones. A
 * fake display is then published, and ScreenService has to find it and send it a request.
 */
#include "IsolatedBus.h"

#include "screen/ScreenService.h"

#include "avahi/ServiceBrowser.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "support/FakeCoverDisplay.h"
#include "support/TempHome.h"
#include "support/desktop/FakeDisplayState.h"
#include "support/secrets/InMemorySecretStore.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace {

// Must match the suite and name of the disabled test below. After a rename the filter would select
// nothing, and the check for one passed test would fail.
const QString inside = QStringLiteral("AvahiDiscovery.DISABLED_InsideAPrivateNetwork");

// Runs a tool to its end; its output on failure.
bool run(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // False when the tool could not be started as well as when it ran over 30 seconds; both count
    // as failure, as do a crash and a non-zero exit code.
    const bool ended = process.waitForFinished(30000);
    if (output) *output = QString::fromUtf8(process.readAll());
    if (!ended) endProcess(process);
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Publishes one service through the Avahi daemon of the system bus in the environment.
class Publisher {
public:
    Publisher(const QByteArray& name, quint16 port) : name_(name), port_(port) {
        // Avahi's callbacks run on a thread that belongs to this poll object once it is started.
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        // Without flags the client cannot be created while no daemon is on the bus, so a Publisher
        // must be made after the daemon has taken its name.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                                   &Publisher::changed, this, &error);
        if (!client_) {
            error_ = QString::fromUtf8(avahi_strerror(error));
            return;
        }
        avahi_threaded_poll_start(poll_);
    }
    ~Publisher() {
        // Stopping the thread first means no callback can run while the client is freed. Freeing
        // the client also frees its entry group, and the poll goes last because the client uses
        // it.
        avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }
    QString error() const { return error_; }

private:
    // May already run inside avahi_client_new(), before client_ is assigned, so it works with the
    // client passed in.
    static void changed(AvahiClient* client, AvahiClientState state, void* data) {
        auto* self = static_cast<Publisher*>(data);
        // Publishes once the daemon is running. A later return to that state finds group_ set and
        // adds nothing more.
        if (state != AVAHI_CLIENT_S_RUNNING || self->group_) return;
        self->group_ = avahi_entry_group_new(client, nullptr, nullptr);
        // The steps stop at the first failure, whose reason is kept in error_. The service is
        // announced for IPv4 only, like the daemon configured below, with the daemon's default
        // domain and host.
        if (!self->group_ ||
            avahi_entry_group_add_service(self->group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                          AvahiPublishFlags(0), self->name_.constData(),
                                          "_murvale._tcp", nullptr, nullptr, self->port_,
                                          nullptr) < 0 ||
            avahi_entry_group_commit(self->group_) < 0)
            self->error_ = QString::fromUtf8(avahi_strerror(avahi_client_errno(client)));
    }

    QByteArray name_;
    quint16 port_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    QString error_;
};

} // namespace

// Starts itself again in a network and mount namespace of its own, where the test below brings
// up an Avahi daemon that can reach nothing but a private link: nothing is ever published on the
// host's interfaces.
TEST(AvahiDiscovery, FindsTheDisplayInAPrivateNetwork) {
    for (const QString& tool : {QStringLiteral("avahi-daemon"), QStringLiteral("unshare"),
                                QStringLiteral("ip"), QStringLiteral("dbus-daemon")}) {
        // The sbin directories are often not in an ordinary user's PATH, so they are searched too
        // before the test is skipped.
        if (QStandardPaths::findExecutable(tool).isEmpty() &&
            QStandardPaths::findExecutable(tool,
                                           {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                .isEmpty())
            GTEST_SKIP() << tool.toStdString() << " is not installed";
    }
    QString output;
    // Tries the namespaces with a command that does nothing. Where the system refuses them the
    // test is skipped, not failed.
    if (!run(QStringLiteral("unshare"),
             {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("true")}, &output))
        GTEST_SKIP() << "no private network namespace here (unshare --net): "
                     << output.trimmed().toStdString();

    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--"),
                 QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=") + inside});
    // Leaves room for the waits of 60 and 30 seconds inside the child.
    const bool ended = child.waitForFinished(120000);
    const QString log = QString::fromUtf8(child.readAll());
    if (!ended) endProcess(child);
    // The exit code alone would not do, since a filter that matches no test can also end with 0.
    EXPECT_TRUE(ended && child.exitCode() == 0 && log.contains(QStringLiteral("[  PASSED  ] 1")))
        << log.toStdString();
}

// Meant to be started only by the test above: it changes network links and mounts over /run, which
// must happen in namespaces of its own.
TEST(AvahiDiscovery, DISABLED_InsideAPrivateNetwork) {
    // A link of two ends (the kernel here may lack dummy devices); only its first end is ours.
    const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()
                           ? QStringLiteral("/usr/sbin/ip")
                           : QStandardPaths::findExecutable(QStringLiteral("ip"));
    QString output;
    // A new network namespace starts with its loopback down. The pair must exist before it gets an
    // address, and murv0 has a carrier only once murv1 is up as well. Multicast is on because mDNS
    // depends on it.
    for (const QStringList& step :
         {QStringList{"link", "set", "lo", "up"},
          QStringList{"link", "add", "murv0", "type", "veth", "peer", "name", "murv1"},
          QStringList{"addr", "add", "10.211.0.1/24", "dev", "murv0"},
          QStringList{"link", "set", "murv0", "multicast", "on", "up"},
          QStringList{"link", "set", "murv1", "up"}})
        ASSERT_TRUE(run(ip, step, &output))
            << step.join(' ').toStdString() << ": " << output.toStdString();
    // The daemon keeps its pid file and socket under /run: a fresh one, seen only here.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, nullptr), 0);
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/run/avahi-daemon")));

    IsolatedBus system(QStringLiteral("system"));
    ASSERT_FALSE(system.address().isEmpty()) << system.error().toStdString();
    // Set before the daemon and the Avahi clients start, as they take the bus address from the
    // environment.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().toUtf8());
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("avahi-daemon.conf"));
    {
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=murv0\nenable-dbus=yes\n"
                   "[wide-area]\nenable-wide-area=no\n"
                   "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    }
    QProcess avahi;
    avahi.setProcessChannelMode(QProcess::MergedChannels);
    const QString daemon = QStandardPaths::findExecutable(
        QStringLiteral("avahi-daemon"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    avahi.start(daemon, {QStringLiteral("-f"), config, QStringLiteral("--no-drop-root"),
                         QStringLiteral("--no-chroot"), QStringLiteral("--no-rlimits")});
    // A failed ASSERT returns from the test at once; this destructor ends the daemon on that path
    // too, and before the bus it is connected to goes.
    struct Ender {
        QProcess& process;
        ~Ender() { endProcess(process); }
    } ender{avahi};
    ASSERT_TRUE(avahi.waitForStarted(10000));
    // Also stops waiting when the daemon exits early, for instance over a bad configuration; the
    // second condition then makes that a failure with its output.
    ASSERT_TRUE(waitForOutside([&] {
                    return avahi.state() != QProcess::Running ||
                           system.hasOwner(QStringLiteral("org.freedesktop.Avahi"));
                }) &&
                avahi.state() == QProcess::Running)
        << QString::fromUtf8(avahi.readAll()).toStdString();

    FakeCoverDisplay device(QHostAddress(QStringLiteral("10.211.0.1")));
    // The display's own port is published, so the request further down reaches it only through
    // what discovery found.
    Publisher publisher("murvale-ns", device.port());
    ASSERT_TRUE(publisher.error().isEmpty()) << publisher.error().toStdString();

    TempHome home;
    auto secrets = std::make_shared<InMemorySecretStore>();
    secrets->put(QStringLiteral("murvale.screen-token"), {}, QStringLiteral("tok-ns"));
    auto service =
        ScreenService::create({secrets, std::make_shared<FakeDisplayState>(),
                               ServiceBrowser::factory(), std::make_shared<AppSettings>()});
    bool read = false;
    // The callback's argument is ignored: it is enough that the token read has ended before
    // discovery starts.
    service->refreshToken([&](bool) { read = true; });
    ASSERT_TRUE(waitForOutside([&] { return read; }));
    service->startDiscovery();
    EXPECT_TRUE(waitForOutside([&] { return service->endpoint().has_value(); }, 60))
        << QString::fromUtf8(avahi.readAll()).toStdString();
    // A new AppSettings object shows that the host was stored and not just held by the service.
    EXPECT_EQ(AppSettings().screenHost().toStdString(), "murvale-ns.local");

    // -1 stands for no answer yet. Another status than 200 ends the wait too and is reported by
    // the comparison.
    int status = -1;
    service->enqueueRequest(QStringLiteral("GET"), QStringLiteral("/status"), std::nullopt,
                            std::nullopt,
                            [&](int s, const std::optional<QByteArray>&) { status = s; });
    EXPECT_TRUE(waitForOutside([&] { return status != -1; }, 30));
    EXPECT_EQ(status, 200);
    // An ASSERT, because the next check reads the first request.
    ASSERT_EQ(device.count("/status"), 1);
    EXPECT_EQ(device.requests("/status")[0].header("Host"), "murvale-ns.local");
    Log::flush();
    EXPECT_TRUE(home.systemLog().contains("[SCREEN] browser state: ready"));
    EXPECT_TRUE(home.systemLog().contains("[SCREEN] service endpoint ready: murvale-ns"));
    // The variables read and status were declared after the service and would go before it, though
    // its callbacks refer to them; ending it here avoids that order.
    service.reset();
}
