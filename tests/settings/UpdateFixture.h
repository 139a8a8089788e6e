/*
 * Supplies the shared setup for the update service tests: a temporary home, virtual time, a fake
 * server and a signing key, joined in one service. `publish` sets up what the server answers,
 * `check` and `download` start an operation and let the clock settle before returning the state,
 * and the callbacks given to the service record what it reported. A test normally publishes first,
 * then checks, then downloads, because the download works from the manifest that the check kept.
 */
#pragma once

#include "UpdateTestKit.h"

#include "base/Clock.h"
#include "base/UserDefaults.h"
#include "cloud/AppUpdateWire.h"
#include "cloud/CloudService.h"
#include "cloud/NetHealth.h"
#include "core/AppPaths.h"
#include "settings/UpdateService.h"
#include "support/FakeHttpServer.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

using Phase = UpdateService::State::Phase;
using State = UpdateService::State;

// gtest finds this by its name and uses it to print states in failed expectations; fraction and
// message appear just in the phases that use them.
inline void PrintTo(const State& state, std::ostream* os) {
    *os << state.phaseName().toStdString();
    if (state.phase == Phase::downloading) *os << "(" << state.fraction << ")";
    if (state.phase == Phase::failed) *os << "(" << state.message.toStdString() << ")";
}

// An update service over a private home, in virtual time, whose manifest and packages come from
// a fake server, signed with a key made for the test. The running version is 1.2, installed in
// <home>/apps/Murvale.
class UpdateServiceTest : public TempHomeTest {
protected:
    UpdateServiceTest() {
        // Removes a value inherited from the surrounding shell before the fake server's address is
        // stored.
        qunsetenv(CloudService::baseURLEnvironment);
        defaults().setString(QLatin1String(CloudService::baseURLKey), server.baseUrl());
        defaults().setString(QLatin1String(UpdateService::manifestURLKey),
                             server.url(QStringLiteral("/manifest")).toString());
        // Has to come before `makeService`, which hands the current install root to the service.
        installRoot = makeInstall(home.path() + QStringLiteral("/apps"), "1.2");
        // As at launch.
        AppPaths::ensureDirs();
        service = makeService();
    }

    ~UpdateServiceTest() override {
        // Pending work finishes while the service and the lists its callbacks write to still
        // exist. The service is then released before virtual time is taken away.
        clock->settle();
        service.reset();
        VirtualClock::uninstall();
    }

    static UserDefaults& defaults() { return UserDefaults::standard(); }

    std::shared_ptr<UpdateService> makeService(UpdatePackage::UnpackLimits limits = {}) {
        // Returns a new service and leaves the `service` member alone; the caller assigns it. To
        // test another install root, set `installRoot` first and then call this.
        auto made = UpdateService::create(UpdateService::Environment{
            .version = QStringLiteral("1.2"),
            .installRoot = installRoot,
            .publicKey = key.publicBase64(),
            .cloud = CloudService(std::make_shared<NetHealth>()),
            .syncUpdateNotice =
                [this](const std::optional<AppUpdate>& manifest) {
                    events.append(manifest ? QStringLiteral("notice ") + manifest->version
                                           : QStringLiteral("notice none"));
                },
            .terminate = [this] { events.append(QStringLiteral("terminate")); },
            .processId = 4242,
            .unpackLimits = limits,
        });
        // Captures a plain pointer: a shared one inside the service's own callback would keep the
        // service alive forever.
        made->onChanged = [this, raw = made.get()] {
            // `states` keeps whole values such as fractions, while `events` keeps just the names
            // but shows their order among notices and the quit.
            states.append(raw->state());
            events.append(QStringLiteral("state ") + raw->state().phaseName());
        };
        return made;
    }

    // Serves `zip` as the package and a manifest announcing it, with `changes` to its fields and
    // without the fields named in `removed`.
    void publish(const QByteArray& zip, const QJsonObject& changes = {},
                 const QStringList& removed = {}) {
        // Digest, size and signature are computed from `zip`, so the manifest fits the package
        // until `changes` or `removed` alter it.
        QJsonObject manifest{
            {"version", "1.3"},
            {"level", "minor"},
            {"note", "fixes"},
            {"zip_url", server.url(QStringLiteral("/pkg.zip")).toString()},
            {"sha256", QString::fromLatin1(
                           QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex())},
            {"size", qint64(zip.size())},
            {"signature", key.sign(zip)},
        };
        for (auto it = changes.begin(); it != changes.end(); ++it)
            manifest[it.key()] = it.value();
        // Runs after the changes, so a field named in both ends up absent. The loop variable hides
        // the signing key, which has done its work above.
        for (const QString& key : removed)
            manifest.remove(key);
        server.route(QStringLiteral("/manifest"),
                     FakeReply::json(QJsonDocument(manifest).toJson(QJsonDocument::Compact)));
        FakeReply package;
        package.body = zip;
        package.contentType = "application/zip";
        // A test that wants a body not matching the manifest routes this path again after
        // publishing.
        server.route(QStringLiteral("/pkg.zip"), package);
    }

    State check(bool force = true) {
        // Forced unless told otherwise, so a state such as `available` does not hold back a
        // repeated check.
        service->check(force);
        clock->settle();
        return service->state();
    }

    State download() {
        service->startDownload();
        clock->settle();
        return service->state();
    }

    // Publishes a good package of version 1.3 and takes it to `downloaded`.
    void reachDownloaded() {
        publish(makeZip(murvaleTree("1.3")));
        // A failed ASSERT leaves just this helper, not the calling test, which goes on with the
        // state it finds.
        ASSERT_EQ(check().phase, Phase::available);
        ASSERT_EQ(download(), State::of(Phase::downloaded));
    }

    QStringList logLines() const { return home.systemLog(); }

    // Everything in the home folder but the update folder, the settings and the log.
    QStringList filesOutsideTheUpdateFolder() const {
        QStringList files;
        for (const QString& path : treeList(home.path())) {
            // The listed paths are relative to the home folder, so the prefixes have no leading
            // slash.
            if (!path.startsWith(QStringLiteral("data/Murvale/Update")) &&
                !path.startsWith(QStringLiteral("config/")) &&
                !path.contains(QStringLiteral("app.")))
                files.append(path);
        }
        return files;
    }

    // Declared first, so virtual time is in place before the server and the service are made.
    std::shared_ptr<VirtualClock> clock = VirtualClock::install();
    FakeHttpServer server;
    TestSigningKey key;
    QString installRoot;
    QStringList events;
    QList<State> states;
    std::shared_ptr<UpdateService> service;
};
