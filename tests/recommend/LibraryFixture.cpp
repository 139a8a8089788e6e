/*
 * Builds the service under test on top of fake web servers and a virtual clock. The servers answer
 * from one shared store of albums and release groups, read under its mutex at each request, so a
 * test may change the data while the service is running. SetUp() installs the clock, the addresses
 * and the routes; make() then creates the service with a catalogue that records its calls before
 * passing them on. runUntil() moves time forward, and TearDown() ends leftover work before it
 * takes the parts down.
 */
#include "LibraryFixture.h"

#include "base/AtomicFile.h"

#include <QDir>

#include <limits>

namespace {

// The album's index in the store is its artwork id, so index 2 gives /art?id=2&size=100x100bb. The
// /art route serves only 600x600bb, so the client has to rewrite the size before it downloads.
QString artUrl(const QString& base, qsizetype index) {
    return base + QStringLiteral("/art?id=%1&size=100x100bb").arg(index);
}

FakeReply imageReply(const QByteArray& bytes) {
    FakeReply r = FakeReply::json(bytes);
    r.contentType = "image/jpeg";
    return r;
}

} // namespace

void LibraryTest::SetUp() {
    CatalogTest::SetUp();
    AppPaths::ensureDirs();
    // Installed before the cover service and the recommendation service are created, so that
    // neither starts on another clock.
    clock = VirtualClock::install();
    qputenv("MURVALE_DEEZER_BASE", deezer.baseUrl().toUtf8());
    // Clears an address inherited from the environment, leaving the one set in the defaults as the
    // one to use.
    qunsetenv(CloudService::baseURLEnvironment);
    UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey),
                                       cloudFake.baseUrl());
    cloud = std::make_unique<CloudService>(health);
    // The cover service needs the library and the library needs the cover service. It therefore
    // gets a holder whose target make() fills in later.
    covers = CoverService::create(std::make_shared<AppSettings>(), weakLibrary);
    covers->waitUntilIdle();
    poolPath = home.path() + QStringLiteral("/pool.json");
    // An empty list, so that a service built without further setup finds a valid pool file.
    writePool({});

    // The handlers keep their own reference to the store, which stays alive as long as a route can
    // be called.
    const std::shared_ptr<Store> s = store;
    const QString base = itunes.baseUrl();
    itunes.route("/search", [s, base](const RecordedRequest& r) {
        std::lock_guard lock(s->mutex);
        const QString term = ITunesService::normalize(r.queryValue("term"));
        const QString country = r.queryValue("country");
        QJsonArray results;
        if (r.queryValue("entity") == "musicArtist") {
            QStringList seen;
            for (qsizetype i = 0; i < s->albums.size(); ++i) {
                const StoreAlbum& a = s->albums[i];
                // Only the CN shelf is probed by artist, and an artist with several albums is
                // reported once, at the first of them.
                if (!a.storefronts.contains("CN") || seen.contains(a.artist)) continue;
                // Both sides are normalized before scoring; a score below 2 is too weak to count
                // as the same artist.
                if (ITunesService::matchScore(ITunesService::normalize(a.artist), term) < 2)
                    continue;
                seen.append(a.artist);
                // The id carries the index of the artist's first album, offset by 1000, and
                // /lookup turns it back.
                results.append(QJsonObject{
                    {"wrapperType", "artist"}, {"artistName", a.artist}, {"artistId", 1000 + i}});
            }
        } else {
            for (qsizetype i = 0; i < s->albums.size(); ++i) {
                const StoreAlbum& a = s->albums[i];
                const QString artist = ITunesService::normalize(a.artist);
                // The title is not compared: every album of the artist in that storefront is
                // returned, and picking the right one is left to the client. The empty check
                // matters because any string contains the empty one.
                if (!a.storefronts.contains(country) || artist.isEmpty() || !term.contains(artist))
                    continue;
                QJsonObject o =
                    itunesAlbum(a.artist, a.album, a.year + "-01-01T08:00:00Z",
                                a.art == StoreAlbum::Art::none ? QString() : artUrl(base, i));
                o.insert("collectionViewUrl", a.page);
                results.append(o);
            }
        }
        return FakeReply::json(itunesResults(results));
    });
    itunes.route("/lookup", [s, base](const RecordedRequest& r) {
        std::lock_guard lock(s->mutex);
        // Undoes the offset, so 1002 becomes index 2. A missing or unreadable id counts as 0 and
        // gives -1000, which the range check turns into an empty result.
        const qsizetype first = r.queryValue("id").toLongLong() - 1000;
        QJsonArray results;
        if (first >= 0 && first < s->albums.size()) {
            const QString artist = s->albums[first].artist;
            // The artist record comes first and the albums follow, as in a real lookup reply.
            results.append(QJsonObject{{"wrapperType", "artist"}, {"artistName", artist}});
            for (qsizetype i = 0; i < s->albums.size(); ++i) {
                const StoreAlbum& a = s->albums[i];
                // The artist has to match exactly here, since the name was taken from the store
                // itself.
                if (a.artist != artist || !a.storefronts.contains("CN")) continue;
                QJsonObject o =
                    itunesAlbum(a.artist, a.album, a.year + "-01-01T08:00:00Z",
                                a.art == StoreAlbum::Art::none ? QString() : artUrl(base, i));
                o.insert("collectionViewUrl", a.page);
                results.append(o);
            }
        }
        return FakeReply::json(itunesResults(results));
    });
    itunes.route("/art", [s](const RecordedRequest& r) {
        std::lock_guard lock(s->mutex);
        const qsizetype i = r.queryValue("id").toLongLong();
        // An unknown id and any size other than the large one both give 404, so an address used
        // without rewriting its size shows up as a failed download.
        if (i < 0 || i >= s->albums.size() || r.queryValue("size") != "600x600bb")
            return FakeReply::json("missing", 404);
        // Arrives without an error status, so the client can notice the failure only by looking at
        // the content.
        if (s->albums[i].art == StoreAlbum::Art::notImage)
            return FakeReply::json("<html>not an image</html>");
        return imageReply(jpegBytes(16, 16));
    });
    musicBrainz.route("/ws/2/release-group/", [s](const RecordedRequest& r) {
        std::lock_guard lock(s->mutex);
        // Stands for an outage, which a client can tell apart from an empty list of groups.
        if (!s->musicBrainzUp) return FakeReply::json("<html>unavailable</html>", 503);
        const QString query = r.queryValue("query");
        QJsonArray groups;
        for (qsizetype i = 0; i < s->groups.size(); ++i) {
            const GroupRecord& g = s->groups[i];
            // Title and artist must both appear in quotes, with exact case: "Pink Moon" and "Nick
            // Drake" for that record. A query that drops either quoted phrase finds nothing.
            if (!query.contains('"' + g.title + '"') || !query.contains('"' + g.artist + '"'))
                continue;
            // The number in the id is the group's index, which knowInMusicBrainz() also uses for
            // the cover route.
            groups.append(QJsonObject{{"id", QStringLiteral("rg%1").arg(i)}, {"title", g.title}});
        }
        return FakeReply::json(
            QJsonDocument(QJsonObject{{"release-groups", groups}}).toJson(QJsonDocument::Compact));
    });
    // The query is ignored; the reply is whatever deezerResults() stored last.
    deezer.route("/search/album", [s](const RecordedRequest&) {
        std::lock_guard lock(s->mutex);
        return FakeReply::json(
            QJsonDocument(QJsonObject{{"data", s->deezer}}).toJson(QJsonDocument::Compact));
    });
    deezer.route("/cover/good.jpg", imageReply(jpegBytes(12, 12)));
    deezer.route("/cover/text", FakeReply::json("plain text"));
}

void LibraryTest::TearDown() {
    // Lets whatever a test left running end before its service goes.
    release();
    // Gives waits and timers of released work enough virtual time to run out.
    clock->advance(900);
    // The callback may refer to locals of a test body that has already ended, so it goes before
    // anything else can call it.
    if (service) service->onUpdate = nullptr;
    service.reset();
    // The link to the library is cut before the cover service finishes its work and is destroyed.
    // The clock is removed only after both services are gone.
    weakLibrary->target.reset();
    covers->waitUntilIdle();
    covers.reset();
    VirtualClock::uninstall();
    qunsetenv("MURVALE_DEEZER_BASE");
    CatalogTest::TearDown();
}

RecommendService& LibraryTest::make(quint32 seed) {
    RecommendService::Dependencies d;
    d.settings = std::make_shared<AppSettings>();
    // This copy keeps the cover service alive for as long as the recommendation service exists.
    // The cloud client below is passed as a plain pointer and has to outlive it.
    d.covers = [c = covers]() -> CoverService& { return *c; };
    d.cloud = [c = cloud.get()]() -> const CloudService& { return *c; };
    d.health = health;
    // The service may ask from a thread of its own, hence the lock. A limit beyond the end of the
    // list returns all of it.
    d.recentAlbums = [this](qint64 limit) {
        std::lock_guard lock(heardMutex);
        return heard.mid(0, limit);
    };
    d.poolPath = poolPath;
    // The writer and the pool path are copied here, so a test that changes them has to do so
    // before make().
    d.writer = writer;
    d.catalogue = recordedCatalogue();
    d.seed = seed;
    service = RecommendService::create(std::move(d));
    // From here on the cover service can reach the library; it could not be linked before the
    // service existed.
    weakLibrary->target = service;
    // A default counter, which a test may replace with its own callback.
    service->onUpdate = [this] { ++updates; };
    return *service;
}

void LibraryTest::listInStore(const QList<StoreAlbum>& albums) {
    std::lock_guard lock(store->mutex);
    store->albums = albums;
}

void LibraryTest::knowInMusicBrainz(const QList<GroupRecord>& groups) {
    std::lock_guard lock(store->mutex);
    store->groups = groups;
    for (qsizetype i = 0; i < groups.size(); ++i) {
        if (groups[i].hasCover)
            coverArt.route(QStringLiteral("/release-group/rg%1/front-500").arg(i),
                           imageReply(jpegBytes(10, 10)));
    }
}

void LibraryTest::setMusicBrainzUp(bool up) {
    std::lock_guard lock(store->mutex);
    store->musicBrainzUp = up;
}

void LibraryTest::deezerResults(const QJsonArray& data) {
    std::lock_guard lock(store->mutex);
    store->deezer = data;
}

QJsonObject LibraryTest::deezerAlbum(const QString& artist, const QString& title,
                                     const QString& cover) {
    QJsonObject o{{"artist", QJsonObject{{"name", artist}}}, {"title", title}};
    // A null cover leaves the field out altogether, while an empty but non-null one is sent as an
    // empty string.
    if (!cover.isNull()) o.insert("cover_xl", cover);
    return o;
}

QString LibraryTest::deezerCover(const QString& kind) const {
    // Any kind other than "good" leads to plain text, a download that succeeds but is no image.
    return deezer.baseUrl() + (kind == "good" ? "/cover/good.jpg" : "/cover/text");
}

void LibraryTest::writePool(const QList<PoolItem>& items) {
    QJsonArray array;
    for (const PoolItem& item : items)
        array.append(item.toJson());
    writePoolBytes(QJsonDocument(array).toJson());
}

void LibraryTest::writePoolBytes(const QByteArray& bytes) {
    ASSERT_TRUE(writeFile(poolPath, bytes));
}

LibraryEntry LibraryTest::entry(const QString& artist, const QString& album, const QString& status,
                                const QString& year) {
    LibraryEntry e;
    e.key = albumKey(artist, album);
    e.artist = artist;
    e.album = album;
    e.year = year;
    // Set for every status, so a test that expects an entry without a cover has to clear it.
    e.coverKey = e.key;
    e.status = status;
    return e;
}

void LibraryTest::writeLibrary(const LibraryState& state) {
    ASSERT_TRUE(writeFile(libraryPath(), QJsonDocument(state.toJson()).toJson()));
}

QByteArray LibraryTest::libraryBytes() {
    // Waits for a queued save, so the bytes read are the service's latest. Without a service, the
    // file is read as the test left it.
    if (service) service->flushLibrary(std::numeric_limits<double>::infinity());
    return readFile(libraryPath());
}

std::optional<LibraryState> LibraryTest::diskLibrary() {
    const QJsonDocument document = QJsonDocument::fromJson(libraryBytes());
    // A missing, empty or malformed file gives no object, which keeps "nothing saved" distinct
    // from an empty library.
    if (!document.isObject()) return std::nullopt;
    return LibraryState::fromJson(document.object());
}

LibraryState LibraryTest::imported(const QList<LibraryEntry>& entries) {
    LibraryState state;
    state.entries = entries;
    for (const LibraryEntry& e : entries) {
        // Only active entries are queued, in list order: one active, one cold and one suspended
        // entry give a queue of one key.
        if (e.status == LibraryEntry::active) state.queue.append(e.key);
    }
    state.imported = true;
    return state;
}

bool LibraryTest::runUntil(const std::function<bool()>& done, double limit, double step) {
    // The condition is tested before each step, so no time passes if it already holds, and once
    // more after the last. A limit of 1 with a step of 0.25 tests it at 0, 0.25, 0.5, 0.75 and 1.
    for (double passed = 0; passed < limit; passed += step) {
        if (done()) return true;
        clock->advance(step);
    }
    return done();
}

QStringList LibraryTest::logLinesStarting(const QString& prefix) const {
    QStringList out;
    for (const QString& line : logLines()) {
        if (line.startsWith(prefix)) out.append(line);
    }
    return out;
}

QStringList LibraryTest::storeTrace() const {
    QStringList out;
    for (const RecordedRequest& r : itunes.requests()) {
        if (r.path == "/search" && r.queryValue("entity") == "musicArtist")
            out << "probe:" + r.queryValue("term");
        else if (r.path == "/search")
            out << "album:" + r.queryValue("country");
        else if (r.path == "/lookup")
            out << "lookup";
        else
            out << "art:" + r.queryValue("id");
    }
    return out;
}

RecommendService::Catalogue LibraryTest::recordedCatalogue() {
    const std::shared_ptr<Calls> c = calls;
    auto note = [c](const QString& call) {
        // Calls may be noted from several threads, so the shared list is guarded.
        std::lock_guard lock(c->mutex);
        c->list.append(call);
    };
    auto pacing = [](bool paced) { return paced ? QStringLiteral(" paced") : QString(); };
    auto stop = [h = hold](const QString& album) {
        std::optional<TimedWait> wait;
        {
            // The lock ends with this block. Waiting while holding it would block release(), which
            // needs the same mutex to send the signal.
            std::lock_guard lock(h->mutex);
            if (h->album != album) return;
            // Cleared so that the hold stops one call only, and a later request for the same album
            // goes through.
            h->album.clear();
            wait = h->wait;
        }
        if (wait) wait->wait();
    };
    RecommendService::Catalogue live = RecommendService::Catalogue::live();
    // Starts as a full copy, so an entry that is not wrapped below behaves as in the live
    // catalogue.
    RecommendService::Catalogue out = live;
    out.cnShelfMeta = [live, note, pacing, stop](const QString& artist, const QString& album,
                                                 const QString& albumAlt, const QString& year,
                                                 double timeout, bool paced) {
        // The hold comes before the note, so a stopped call is missing from the list until it is
        // released.
        stop(album);
        // Noted before the live call, so failed lookups are listed too. A timeout of 3 with pacing
        // reads "shelf 3 paced".
        note(QStringLiteral("shelf %1").arg(timeout) + pacing(paced));
        return live.cnShelfMeta(artist, album, albumAlt, year, timeout, paced);
    };
    out.searchAlbum = [live, note, pacing](const QString& artist, const QString& album,
                                           const QString& country, double timeout,
                                           const QString& year, const QString& albumAlt,
                                           bool paced) {
        note(QStringLiteral("search %1 %2").arg(country).arg(timeout) + pacing(paced));
        return live.searchAlbum(artist, album, country, timeout, year, albumAlt, paced);
    };
    out.fetchData = [live, note](const QUrl& url, double timeout) {
        note(QStringLiteral("fetch %1").arg(timeout));
        return live.fetchData(url, timeout);
    };
    out.fetchDataPaced = [live, note](const QUrl& url, double timeout, double interval) {
        // The first number is the timeout and the second the interval between requests.
        note(QStringLiteral("paced %1 %2").arg(timeout).arg(interval));
        return live.fetchDataPaced(url, timeout, interval);
    };
    return out;
}

void LibraryTest::holdAt(const QString& album) {
    std::lock_guard lock(hold->mutex);
    hold->album = album;
    // The wait has no time limit, so advancing the virtual clock cannot end it; release() has to.
    hold->wait.emplace(std::numeric_limits<double>::infinity());
}

void LibraryTest::release() {
    std::lock_guard lock(hold->mutex);
    // Does nothing when no hold was set, which lets TearDown() call it after every test.
    if (hold->wait) hold->wait->signal();
}
