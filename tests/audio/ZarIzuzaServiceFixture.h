/*
 * Runs a real ZarIzuzaService against a fake audio system, a fake web service and virtual time, so
 * that tests step through seconds of behaviour without waiting. SetUp prepares the clock, the base
 * address and the default device before a test calls makeService(), and the service then works on
 * the same FakeHal that the test drives. Work is queued, so results are mostly read after the
 * clock has settled or advanced. TearDown stops the service and drains that work before the clock
 * goes.
 */
#pragma once

#include "AudioTestSupport.h"

#include "audio/EqBand.h"
#include "audio/EqTapEngine.h"
#include "audio/EqTemplate.h"
#include "audio/ZarIzuzaService.h"
#include "base/UserDefaults.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "desktop/IDesktopOpener.h"
#include "support/FakeCloudService.h"
#include "support/VirtualClock.h"

#include <QJsonArray>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

// Records the addresses it is asked to open.
class FakeOpener final : public IDesktopOpener {
public:
    bool openUrl(const QUrl& url) override {
        opened.append(url);
        return true;
    }
    std::optional<QString> applicationPath(const QString&) override { return std::nullopt; }
    bool openApplication(const QString&) override { return false; }
    std::optional<QImage> applicationIcon(const QString&) override { return std::nullopt; }
    QList<RunningApplication> runningApplications() override { return {}; }
    void activate(const RunningApplication&) override {}

    QList<QUrl> opened;
};

// The equaliser over FakeHal in virtual time, with one standard output device as the default
// and the web service faked on loopback.
class ZarIzuzaServiceFixture : public TempHomeTest {
protected:
    using Template = EqTemplate;
    using Bands = QList<EqBand>;

    void SetUp() override {
        AppPaths::ensureDirs();
        clock = VirtualClock::install();
        // Cleared before the loopback address is stored, so a value inherited from the shell
        // cannot compete with it.
        qunsetenv(CloudService::baseURLEnvironment);
        UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey),
                                           cloud.baseUrl());
        speakers = hal->addDevice(FakeHal::device("spk-uid", "Speakers", {44100, 48000}, 48000));
        hal->setDefaultDevice(speakers);
        ownProcess = hal->addProcess(std::int32_t(::getpid()));
    }

    void TearDown() override {
        if (service) {
            service->shutdown();
            // What shutdown() queued has to run while the service and the virtual clock both still
            // exist.
            clock->settle();
            service.reset();
        }
        clock->settle();
        VirtualClock::uninstall();
    }

    CloudService cloudClient() { return CloudService(std::make_shared<NetHealth>()); }

    ZarIzuzaService& makeService() {
        service =
            ZarIzuzaService::create(cloudClient(), opener, std::make_shared<AppSettings>(), hal);
        return *service;
    }

    static Template tpl(const QString& id, const Bands& l = {}, const Bands& r = {}) {
        Template t;
        t.id = id;
        t.name = id + " name";
        t.intro = "about " + id;
        t.L = l;
        t.R = r;
        return t;
    }

    static QJsonObject catalogue(const QList<Template>& templates, const QString& rev) {
        QJsonArray dicts;
        for (const Template& t : templates)
            dicts.append(ZarIzuzaService::templateDict(t));
        return {{"rev", rev}, {"templates", dicts}};
    }

    void serveCatalogue(const QList<Template>& templates, const QString& rev) {
        cloud.reply("/eq/templates", FakeCloudService::json(catalogue(templates, rev)));
    }

    // One refresh, its answer waited for.
    QJsonObject refreshAndWait() {
        std::optional<QJsonObject> answer;
        // The callback holds a reference to a local, so the answer must arrive during settle(). A
        // missing one is reported with EXPECT, since ASSERT cannot be used in a function that
        // returns a value.
        service->refresh([&answer](const QJsonObject& state) { answer = state; });
        clock->settle();
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(QJsonObject());
    }

    // Switched on while the output is idle: a warm chain.
    std::shared_ptr<EqTapEngine> startWarmChain() {
        service->setEnabled(true);
        clock->settle();
        auto engine = service->engine();
        EXPECT_TRUE(engine && engine->built && !engine->running);
        return engine;
    }

    QStringList logLines() const { return home.systemLog(); }
    QStringList vove() const { return home.systemLog().filter("[vove]"); }

    // The level of a run of samples, in dB full scale.
    static double rmsDb(const std::vector<float>& samples, std::size_t from = 0) {
        double sum = 0;
        std::size_t n = 0;
        for (std::size_t i = from; i < samples.size(); ++i, ++n)
            sum += double(samples[i]) * samples[i];
        // Ten times the log of the mean square equals twenty times the log of the RMS: a sine of
        // peak 0.5 has a mean square of 0.125, about -9 dB. The tiny addend keeps digital silence
        // finite at -300, the same value an empty run gives.
        return n ? 10 * std::log10(sum / double(n) + 1e-30) : -300;
    }

    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<FakeHal> hal = std::make_shared<FakeHal>();
    std::shared_ptr<DigitalMuteChain> muteChain;
    // The lambda reads muteChain at each call, so a test can plug the service in later; until then
    // it yields null. hal must stay declared above, because this initialiser uses it.
    DeviceAudio audio{hal, [this] { return muteChain; }};
    FakeCloudService cloud;
    FakeOpener opener;
    AudioObjectID speakers = 0;
    AudioObjectID ownProcess = 0;
    std::shared_ptr<ZarIzuzaService> service;
};
