/*
 * Runs the real program against a scripted adapter and loopback servers, and follows one listening
 * session through its log. The steps file holds the player's reports, separated by waits for gate
 * files; the test opens a gate once the log or the cover index shows that the previous step has
 * taken effect. This order carries the covers along: Album A's artwork is cached first, Album B's
 * comes from the catalogue, and the later reports without artwork have to find both again.
 */
#include "support/CatalogFakes.h"
#include "support/FakeHttpServer.h"
#include "support/RealTimeWait.h"
#include "support/TempHome.h"

#include "base/UserDefaults.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <functional>

namespace {

// Builds one "line" step of the adapter script: a full, non-diff data message for a playing track.
// The JSON is compact because a step must stay on a single line. With empty artwork the
// artworkData field is left out altogether, so the program has to find a cover elsewhere.
QString reportLine(const QString& title, const QString& artist, const QString& album,
                   const QByteArray& artwork = {}) {
    QJsonObject payload{{"title", title},
                        {"artist", artist},
                        {"album", album},
                        {"bundleIdentifier", "org.example.player"},
                        {"playing", true}};
    if (!artwork.isEmpty()) payload.insert("artworkData", QString::fromLatin1(artwork.toBase64()));
    return QStringLiteral("line ") +
           QString::fromUtf8(
               QJsonDocument(QJsonObject{{"type", "data"}, {"diff", false}, {"payload", payload}})
                   .toJson(QJsonDocument::Compact));
}

// The program itself, following a stand-in adapter that plays two albums, with the catalogues
// and the web service on loopback. It runs in real time: the test waits for its log lines.
class SessionProcess : public TempHomeTest {
protected:
    void SetUp() override {
        // The old values are saved before the first qputenv below, so TearDown can put back what
        // the test process had.
        for (const char* name :
             {"XDG_RUNTIME_DIR", "MURVALE_ADAPTER_DIR", "FAKE_ADAPTER_STEPS", "MURVALE_ITUNES_BASE",
              "MURVALE_MUSICBRAINZ_BASE", "MURVALE_COVERART_BASE", "MURVALE_CLOUD_BASE"}) {
            saved_.append({name, qgetenv(name)});
        }
        qputenv("XDG_RUNTIME_DIR", home.privateRuntimeDir().toUtf8());

        const QString adapter = home.path() + QStringLiteral("/resources");
        // mkpath also creates the resources folder above it, which QFile::copy needs because it
        // makes no folders itself.
        QDir().mkpath(adapter + QStringLiteral("/MediaRemoteAdapter.framework"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(MURVALE_TEST_FIXTURES) +
                                    QStringLiteral("/tools/fake-adapter.pl"),
                                adapter + QStringLiteral("/mediaremote-adapter.pl")));
        qputenv("MURVALE_ADAPTER_DIR", adapter.toUtf8());
        qputenv("FAKE_ADAPTER_STEPS", (home.path() + QStringLiteral("/steps.txt")).toUtf8());

        // The iTunes server gets the routes of the test. The other three services share a second
        // server without routes, so an album cover can come from the iTunes side alone.
        qputenv("MURVALE_ITUNES_BASE", itunes.baseUrl().toUtf8());
        qputenv("MURVALE_MUSICBRAINZ_BASE", elsewhere.baseUrl().toUtf8());
        qputenv("MURVALE_COVERART_BASE", elsewhere.baseUrl().toUtf8());
        qputenv("MURVALE_CLOUD_BASE", elsewhere.baseUrl().toUtf8());
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    }

    void TearDown() override {
        // The program is stopped before the environment is restored, also when an assertion ended
        // the test early.
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
        for (const auto& [name, value] : saved_) {
            // A null value means that the variable was unset, which differs from set but empty;
            // writing it back with qputenv would leave an empty variable behind.
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }

    QString gate(int n) const { return home.path() + QStringLiteral("/go%1").arg(n); }
    // The file is empty because its existence is the signal. Opening gate n releases the report
    // that follows the n-th "waitfile" step.
    void open(int n) const { writeFile(gate(n), QByteArray()); }
    QString appLog() const { return QString::fromUtf8(readFile(AppPaths::logFile())); }

    // Searches the whole log, not just its new part, so a line that an earlier step had already
    // written would end the wait at once. The lines waited for therefore have to belong to their
    // own step.
    bool waitForLine(const QString& line) {
        return waitForRealTime([&] { return appLog().contains(line); });
    }

    FakeHttpServer itunes;
    FakeHttpServer elsewhere;
    QProcess program;

private:
    QList<std::pair<const char*, QByteArray>> saved_;
};

TEST_F(SessionProcess, TwoAlbumsLeaveTheirSessionAndCoverLinesInTheLog) {
    const QByteArray cover = pngBytes(600, 600, Qt::darkMagenta);
    // FakeReply::json serves to carry the raw bytes here; the content type is then changed so that
    // the reply passes as an image.
    itunes.route("/art/b.png", [cover](const RecordedRequest&) {
        FakeReply r = FakeReply::json(cover);
        r.contentType = "image/png";
        return r;
    });
    const QString artUrl = itunes.baseUrl() + QStringLiteral("/art/b.png");
    // Answers an album search for Album B with one result and anything else with an empty list.
    // Album A thus gets no catalogue cover, and what is shown for it must stem from the player's
    // artwork.
    itunes.route("/search", [artUrl](const RecordedRequest& request) {
        QJsonArray results;
        if (request.queryValue("entity") == "album" &&
            request.queryValue("term").contains(QStringLiteral("Album B"))) {
            results.append(QJsonObject{{"wrapperType", "collection"},
                                       {"artistName", "Artist B"},
                                       {"collectionName", "Album B"},
                                       {"releaseDate", "1971-01-01T08:00:00Z"},
                                       {"trackCount", 9},
                                       {"artworkUrl100", artUrl}});
        }
        return FakeReply::json(
            QJsonDocument(QJsonObject{{"resultCount", results.size()}, {"results", results}})
                .toJson(QJsonDocument::Compact));
    });
    // The script must exist before the program starts the adapter. One brings a 500-pixel cover;
    // Two has none; the empty payload makes the track vanish; Three returns to Album B and Four to
    // Album A, again without artwork.
    writeFile(
        home.path() + QStringLiteral("/steps.txt"),
        (QStringList{reportLine(QStringLiteral("One"), QStringLiteral("Artist A"),
                                QStringLiteral("Album A"), pngBytes(500, 500, Qt::darkMagenta)),
                     QStringLiteral("waitfile ") + gate(1),
                     reportLine(QStringLiteral("Two"), QStringLiteral("Artist B"),
                                QStringLiteral("Album B")),
                     QStringLiteral("waitfile ") + gate(2),
                     QStringLiteral(R"(line {"type":"data","diff":false,"payload":{}})"),
                     QStringLiteral("waitfile ") + gate(3),
                     reportLine(QStringLiteral("Three"), QStringLiteral("Artist B"),
                                QStringLiteral("Album B")),
                     QStringLiteral("waitfile ") + gate(4),
                     reportLine(QStringLiteral("Four"), QStringLiteral("Artist A"),
                                QStringLiteral("Album A"))}
             .join(u'\n') +
         u'\n')
            .toUtf8());

    program.setProgram(QStringLiteral(MURVALE_PROGRAM));
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start();
    ASSERT_TRUE(program.waitForStarted());

    // The player's own large artwork is kept after its hold.
    ASSERT_TRUE(waitForLine(QStringLiteral("自带高清封面已存入缓存：《Album A》")))
        << appLog().toStdString();
    open(1);
    // The second album's cover comes from the catalogue and is filed in the cache.
    const QString index = AppPaths::coversPlayedDir() + QStringLiteral("/index.json");
    // The index names the album by its lower-case key. Waiting for it before gate 2 makes sure
    // that Album B has its cover by the time the track vanishes, or there would be nothing to
    // restore later.
    ASSERT_TRUE(waitForRealTime([&] { return readFile(index).contains("artist b|album b"); }))
        << appLog().toStdString();
    open(2);
    // Gate 3 stays shut until the disappearance is confirmed. If Three came sooner, it would
    // simply follow Two and the restore would not be exercised.
    ASSERT_TRUE(
        waitForLine(QStringLiteral("[状态] 当前曲目确认消失：《Album B》Two，切到推荐展示")))
        << appLog().toStdString();
    open(3);
    ASSERT_TRUE(waitForLine(QStringLiteral("封面消失快照恢复：《Album B》")))
        << appLog().toStdString();
    open(4);
    // Four has no artwork and the catalogue knows no Album A, so its cover has to be the one
    // stored in the first step.
    ASSERT_TRUE(waitForLine(QStringLiteral("封面按专辑顶缓存：《Album A》")))
        << appLog().toStdString();

    program.terminate();
    ASSERT_TRUE(program.waitForFinished(20000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(waitForLine(QStringLiteral("Murvale 退出")));
    // The return to Album A was served from the cache and must not have stored the same cover a
    // second time.
    EXPECT_EQ(appLog().count(QStringLiteral("自带高清封面已存入缓存")), 1);
}

} // namespace
