// The settings page's two routes it calls most, against baselines of the same machine and run:
// GET /api/update (polled every second) should cost at most twice the server's own 404 reply, and
// GET /api/state with 10,000 cover files in the cache at most three times GET /api/update. The
// program's exit code says whether both held.
#include "settings/SettingsServer.h"

#include "BenchSummary.h"

#include "audio/RateController.h"
#include "audio/SystemAudio.h"
#include "audio/ZarIzuzaService.h"
#include "cloud/CloudService.h"
#include "cloud/IntroService.h"
#include "cloud/NetHealth.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "desktop/DesktopOpener.h"
#include "desktop/DisplayState.h"
#include "desktop/LoginItem.h"
#include "screen/ScreenService.h"
#include "secrets/SecretStore.h"
#include "settings/InstallBundle.h"
#include "settings/SaverService.h"
#include "settings/UpdateService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// No keyring is reached from a benchmark.
class NoSecrets final : public ISecretStore {
public:
    // An empty optional is a successful result meaning that nothing is stored, not an error.
    // Storing and removing also report success but keep nothing, so a later lookup still finds
    // nothing.
    Result<std::optional<QString>> lookup(const QString&, const QString&) override {
        return std::optional<QString>();
    }
    Result<void> store(const QString&, const QString&, const QString&) override { return {}; }
    Result<void> remove(const QString&, const QString&) override { return {}; }
};

// Main sets the port and the token before it starts the client thread and neither changes
// afterwards, so the client reads them without a lock.
quint16 port = 0;
QByteArray token;

// One whole exchange on a fresh connection, as the page makes it.
QByteArray get(const QByteArray& path) {
    // The result is the raw reply, status line and headers included, or empty when no connection
    // is made within 5 seconds.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) return {};
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nX-Token: " + token + "\r\n\r\n");
    // The loop reads until the server closes the connection, or until 5 seconds pass without data.
    // It does not look at the reply's length, so a server that kept the connection open would add
    // those 5 seconds to every measurement.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) {
    }
    return socket.readAll();
}

void BM_NotFound(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(get("/api/nothing"));
}
BENCHMARK(BM_NotFound)->Unit(benchmark::kMicrosecond);

void BM_Update(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(get("/api/update"));
}
BENCHMARK(BM_Update)->Unit(benchmark::kMicrosecond);

// This runs before fillCovers(), so its figure is for a cache without the 10,000 files; the judged
// figure comes from the interleaved rounds in main.
void BM_State(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(get("/api/state"));
}
BENCHMARK(BM_State)->Unit(benchmark::kMicrosecond);

void fillCovers(int count) {
    const QString dir = AppPaths::coversDir() + QStringLiteral("/pool");
    QDir().mkpath(dir);
    for (int i = 0; i < count; ++i) {
        QFile file(dir + QStringLiteral("/%1.jpg").arg(i));
        // Each file is 100 filler bytes under a .jpg name, about 1 MB for 10,000 of them. They can
        // be listed and measured but not decoded.
        if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(100, 'x'));
    }
}

// Seconds for one request.
double timed(const QByteArray& path) {
    const auto start = std::chrono::steady_clock::now();
    // An empty reply counts as an enormous time, so a failed request cannot pass for a fast one.
    // One failure shows in the maximum; in 50 rounds it takes 25 to move the median.
    if (get(path).isEmpty()) return 1e9;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double median = 0;
    double max = 0;
};

// The list is taken by value, so sorting leaves the caller's order alone, and it must not be
// empty. For 50 times the median is element 25 counted from 0, the upper of the two middle ones.
Figures figuresOf(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

// The two paths asked in turn, so that a busy moment of the machine weighs on both alike.
std::pair<Figures, Figures> interleaved(const QByteArray& a, const QByteArray& b, int rounds) {
    std::vector<double> first, second;
    for (int round = 0; round < rounds; ++round) {
        first.push_back(timed(a));
        second.push_back(timed(b));
    }
    return {figuresOf(first), figuresOf(second)};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    // Home, data, configuration and cache all move into the temporary folder before any service is
    // made, so that paths worked out from these variables land there.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    benchmark::Initialize(&argc, argv);

    NoSecrets secrets;
    LoginItem loginItem(home.path() + QStringLiteral("/config/autostart/murvale.desktop"),
                        QCoreApplication::applicationFilePath());
    // The program's own services, made as the program makes them.
    const CloudService cloud(std::make_shared<NetHealth>());
    const auto update = UpdateService::create(UpdateService::Environment{
        .version = QCoreApplication::applicationVersion(),
        .installRoot = InstallBundle::runningRoot(),
        .publicKey = UpdateService::builtInPublicKey(),
        .cloud = cloud,
        .syncUpdateNotice = [](const std::optional<AppUpdate>&) {},
        .terminate = [] { QCoreApplication::quit(); },
        .processId = QCoreApplication::applicationPid(),
        .unpackLimits = {},
    });
    const auto settings = std::make_shared<AppSettings>();
    DesktopOpener opener;
    const std::shared_ptr<AudioHal> hal = makeSystemAudioHal();
    const auto zarIzuza = ZarIzuzaService::create(cloud, opener, settings, hal);
    // The mute chain lambda holds its own shared pointer, so the rate controller keeps that
    // service alive for as long as it keeps the lambda.
    const auto rate = std::make_shared<RateController>(RateController::Dependencies{
        .hal = hal,
        .settings = settings,
        .muteChain = [zarIzuza]() -> std::shared_ptr<DigitalMuteChain> { return zarIzuza; }});
    const auto screen = ScreenService::create(ScreenService::Parts{
        .secrets = std::make_shared<SecretStore>(),
        .display = std::make_shared<DisplayState>(QDBusConnection::sessionBus(),
                                                  QDBusConnection::systemBus()),
        .makeBrowser = ServiceBrowser::factory(),
        .settings = settings,
    });
    const auto saver =
        SaverService::create({InstallBundle::programDir() + QStringLiteral("/MurvaleWall"),
                              InstallBundle::runningRoot()});
    // The lambda captures a copy of the cloud service, so a fetch does not depend on the lifetime
    // of main's local object.
    const auto intro = IntroService::create(
        [cloud](const QString& artist, const QString& album, const QString& year, bool trusted,
                CloudService::IntroPartial onPartial, CloudService::IntroCompletion completion) {
            cloud.fetchIntroStreaming(artist, album, year, trusted, std::move(onPartial),
                                      std::move(completion));
        });
    // The services are handed over by dereferencing main's shared pointers, which remain the
    // owners here. They are declared before the server and must outlive it. Clearing the cover
    // cache is replaced by an immediate completion, so that route removes nothing.
    auto server = SettingsServer::create(SettingsServer::Services{
        .update = *update,
        .zarIzuza = *zarIzuza,
        .rate = *rate,
        .screen = *screen,
        .saver = *saver,
        .intro = *intro,
        .clearCoverCache = [](std::function<void()> done) { done(); },
        .secrets = secrets,
        .opener = opener,
        .loginItem = loginItem,
        .settings = *settings,
        .executablePath = QCoreApplication::applicationFilePath(),
        .legacyLaunchAgentPath = {},
        .fixedPort = 0,
    });
    server->startListening();
    // The port reads 0 until the server is listening. Events are processed while waiting because
    // start-up may need this thread's event loop.
    while (server->port() == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(1);
    }
    port = server->port();
    token = server->token().toUtf8();

    // Requests come from another thread: the routes answer on this one.
    int failed = 0;
    // get() blocks its thread while it waits for a reply. On the main thread it would hold up the
    // event loop that has to produce that reply.
    std::thread client([&] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // This pair is measured before the cover files exist, so the first comparison is not
        // affected by them.
        const auto [notFound, update] = interleaved("/api/nothing", "/api/update", 50);
        fillCovers(10000);
        // The first look after the folder changed reads it whole.
        const double firstLook = timed("/api/state");
        // A folder changed within the last 2 s is read again at every look; the page's state is
        // measured as it is once the cache has settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // The update route is measured again beside the state route, so each check uses a baseline
        // from its own rounds rather than one taken before the files were written and the pause.
        const auto [updateAgain, state] = interleaved("/api/update", "/api/state", 50);
        const char* bench = "settings";
        // Times are in seconds and shown in milliseconds. With a factor of 2, a 404 median of 0.4
        // ms allows the update route 0.8 ms.
        bool held = BenchSummary::check(bench, "GET /api/update median (ms)", update.median * 1000,
                                        "GET 404 median (ms)", notFound.median * 1000, 2);
        // The check stands to the left of &&, so it runs even when the first one failed. With the
        // operands swapped, a failure there would skip this one.
        held = BenchSummary::check(bench, "GET /api/state, 10,000 covers, median (ms)",
                                   state.median * 1000, "GET /api/update median (ms)",
                                   updateAgain.median * 1000, 3) &&
               held;
        BenchSummary::report(bench, "GET /api/state, 10,000 covers, max (ms)", state.max * 1000);
        BenchSummary::report(bench, "GET /api/update, max (ms)", updateAgain.max * 1000);
        BenchSummary::report(bench, "GET /api/state right after 10,000 covers were added (ms)",
                             firstLook * 1000);
        failed = held ? 0 : 1;
        // The call is queued to the application's own thread. Even if the client finished before
        // app.exec() began, the event would wait there and end the loop once it runs.
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    // Joining comes first, because the client may still be finishing and its result is read below.
    // The server is then destroyed while the services it was given still exist.
    client.join();
    server.reset();
    return failed;
}
