/*
 * Runs style swaps, in which the cloud nominates albums for a taste and verified ones replace
 * active albums. performStyleSwap() sets the generating flag, ends expired cold storage and sends
 * the active, cold and heard lists; the reply is then parsed, screened, checked against the store
 * and applied in one go. Replaced albums turn cold, newcomers come in protected, and the queue
 * follows. Tests fake the reply with nominate(), wait with swapAndFinish() and read the stages
 * from swapLog(), whose lines come in a fixed order: heard list, nominations, verified albums,
 * total.
 */
#include "LibraryFixture.h"

using Nominee = RecommendService::Nominee;

class SwapTest : public LibraryTest {
protected:
    // The web service nominates these albums in its reply text.
    void nominate(const QList<Nominee>& nominees, const QString& around = "Picks: %1 done") {
        // The JSON goes into the reply as a string with prose around it, so the service has to
        // find the object inside the text and parse it a second time.
        QJsonArray add;
        for (const Nominee& n : nominees)
            add.append(QJsonObject{{"artist", n.artist}, {"album", n.album}, {"year", n.year}});
        const QString object = QString::fromUtf8(
            QJsonDocument(QJsonObject{{"add", add}}).toJson(QJsonDocument::Compact));
        cloudFake.reply("POST", "/swap", FakeCloudService::json({{"text", around.arg(object)}}));
    }
    void swapAndFinish(const QString& taste = "爱听后摇") {
        svc().performStyleSwap(taste);
        // The flag must be up as soon as the call returns; if the swap had refused to start, the
        // wait below would end at once and prove nothing.
        ASSERT_TRUE(svc().generating());
        ASSERT_TRUE(runUntil([&] { return !svc().generating(); }));
        settle();
    }
    // An end time at or before the moment of the swap no longer protects, so callers choose one
    // that outlasts the lookups when the album must stay.
    static LibraryEntry protectedEntry(const QString& artist, const QString& album, double until) {
        LibraryEntry e = entry(artist, album);
        e.protectedUntil = until;
        return e;
    }
    // The artists the store was asked about, in order.
    QStringList searchedTerms() const {
        QStringList out;
        for (const RecordedRequest& r : itunes.requests()) {
            // The store gets further requests for the same nominee, so only the artist search is
            // counted: one term for each nominee that reached verification.
            if (r.path == "/search" && r.queryValue("entity") == "musicArtist")
                out << r.queryValue("term");
        }
        return out;
    }
    QStringList swapLog() const {
        QStringList out;
        for (const QString& line : logLines()) {
            if (line.startsWith("风格换血")) out << line;
        }
        return out;
    }
};

TEST_F(SwapTest, ParseAddsReadsTheFirstObjectOfTheText) {
    struct Case {
        const char* text;
        std::optional<QList<Nominee>> nominees;
    };
    // No value means that no JSON object could be read, while an object without a usable "add"
    // list gives an empty list; the swap logs the two differently. A numeric year loses its
    // fraction (1999.7 becomes "1999"), and null or true becomes "". A record with a missing or
    // non-text name is skipped, but one element that is no object empties the whole list. Blank
    // names pass here.
    const QList<Case> cases = {
        {R"(Picks: {"add": [{"artist": "A", "album": "B", "year": 1975},
             {"artist": "C", "album": "X", "year": "1980"}, {"artist": "D"}]} done)",
         QList<Nominee>{{"A", "B", "1975"}, {"C", "X", "1980"}}},
        {R"({"add":[{"artist":" ","album":"Y","year":null},{"artist":"E","album":"F","year":1999.7}]})",
         QList<Nominee>{{" ", "Y", ""}, {"E", "F", "1999"}}},
        {R"({"add":[{"artist":"G","album":"H","year":true},{"artist":7,"album":"I"}]})",
         QList<Nominee>{{"G", "H", ""}}},
        {R"({"add": []})", QList<Nominee>{}},
        {R"({"other": 1})", QList<Nominee>{}},
        {R"({"add": "A - B"})", QList<Nominee>{}},
        {R"({"add": [1, {"artist": "A", "album": "B"}]})", QList<Nominee>{}},
        {"no object at all", std::nullopt},
        {"} backwards {", std::nullopt},
        {"{not json}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecommendService::parseAdds(QString::fromUtf8(c.text)), c.nominees) << c.text;
}

TEST_F(SwapTest, StartsOnlyOnAnImportedIdleLibraryWithActiveAlbums) {
    struct Case {
        const char* name;
        LibraryState state;
        bool recommend;
        bool generating;
    };
    LibraryState notImported = imported({entry("A", "B")});
    notImported.imported = false;
    // Each case breaks one condition and keeps the others, so a start would point to that one
    // check.
    const QList<Case> cases = {
        {"recommendations off", imported({entry("A", "B")}), false, false},
        {"not imported", notImported, true, false},
        {"generating", imported({entry("A", "B")}), true, true},
        {"no active album", imported({entry("A", "B", LibraryEntry::suspended)}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings().setRecommendEnabled(c.recommend);
        writeLibrary(c.state);
        auto& s = make();
        s.setGenerating(c.generating);
        s.performStyleSwap("x");
        settle();
        // In the generating case the flag belongs to another run and must stay set; in the rest it
        // must not be raised.
        EXPECT_EQ(s.generating(), c.generating);
        EXPECT_EQ(updates, 0);
        EXPECT_EQ(cloudFake.count("POST", "/swap"), 0);
        service.reset();
    }
}

TEST_F(SwapTest, AnEmptyNominationSwapsNothingButSaves) {
    writeLibrary(imported({entry("A", "B"), entry("C", "D")}));
    // An empty "add" list is a valid answer: the log reports 0 nominations and not a failed parse.
    nominate({});
    int writes = 0;
    // Counts the saves while still writing the file, so later loads would see real data.
    writer = [&writes](const QString& path, const QJsonObject& object) {
        ++writes;
        return JsonFile(path).save(object);
    };
    auto& s = make();
    const LibraryState before = s.library();
    swapAndFinish("");
    EXPECT_EQ(swapLog(), (QStringList{"风格换血听过名单：共 0 张，放行名单 0 张，命中减免 0 张",
                                      "风格换血：AI 提名换入 0 张", "风格换血：换入验中 0 张",
                                      "风格换血完成：实际换血 0 张（可用 2 张）"}));
    EXPECT_EQ(s.library(), before);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(updates, 2) << "generating on, then the publication";
    const QJsonObject body = cloudFake.last("/swap").json();
    EXPECT_EQ(body["taste"].toString(), "");
    // Albums are sent as artist|album in their original spelling, not as the lower-case keys used
    // in the queue.
    EXPECT_EQ(body["active"].toArray(), (QJsonArray{"A|B", "C|D"}));
}

TEST_F(SwapTest, GarbageRepliesSwapNothing) {
    // The first two replies succeed as requests but hold no readable object, the last two fail as
    // requests; all four end the same way.
    const QList<std::pair<const char*, FakeReply>> cases = {
        {"no object", FakeCloudService::json({{"text", "I would suggest some jazz."}})},
        {"broken object", FakeCloudService::json({{"text", "{\"add\": [ {\"artist\": }"}})},
        {"html", FakeCloudService::html(502, "<html>bad gateway</html>")},
        {"refused", FakeCloudService::error("rate_limited", 429)},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        home.clearSystemLog();
        writeLibrary(imported({entry("A", "B")}));
        cloudFake.reply("POST", "/swap", reply);
        auto& s = make();
        swapAndFinish();
        // Skips the heard list line, which is logged before the cloud is asked and so appears here
        // too.
        EXPECT_EQ(swapLog().mid(1), (QStringList{"风格换血：AI 无回话或返回解析失败，这次不换",
                                                 "风格换血完成：实际换血 0 张（可用 1 张）"}));
        EXPECT_EQ(s.library(), imported({entry("A", "B")}));
        EXPECT_EQ(storeRequests(), 0);
        service.reset();
    }
}

TEST_F(SwapTest, ALateReplyIsIgnored) {
    struct Held {
        std::mutex mutex;
        std::function<void(const HttpResponse&)> done;
        HttpRequest request;
    };
    // Shared ownership lets the handler keep this alive: the handler lives in the fixture's cloud,
    // which outlasts the test body.
    auto held = std::make_shared<Held>();
    // Takes the callback and does not answer, so the request hangs until the test completes it. It
    // has to replace the cloud before make() builds the service on it.
    cloud = std::make_unique<CloudService>(health, [held](const HttpRequest& request, auto done) {
        std::lock_guard lock(held->mutex);
        held->request = request;
        held->done = std::move(done);
    });
    listInStore({{"Late", "Comer", "2000", {"US"}}});
    writeLibrary(imported({entry("A", "B")}));
    auto& s = make();
    s.performStyleSwap("taste");
    // The wait ends between these two checks: still running after 99 seconds, given up by 100.5.
    // Only the test clock moves.
    clock->advance(99);
    EXPECT_TRUE(s.generating());
    clock->advance(1.5);
    settle();
    EXPECT_FALSE(s.generating());
    EXPECT_TRUE(logLines().contains("风格换血：AI 无回话或返回解析失败，这次不换"));

    HttpResponse late;
    late.status = 200;
    // The reply is well formed and the store lists the album, so only its lateness can explain why
    // nothing is looked up.
    late.body = R"({"text":"{\"add\":[{\"artist\":\"Late\",\"album\":\"Comer\"}]}"})";
    std::function<void(const HttpResponse&)> done;
    {
        // The callback is copied under the lock but called after its release. If it led to another
        // request, the handler would lock the same mutex, which is not recursive, and hang.
        std::lock_guard lock(held->mutex);
        done = held->done;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(held->request.url.path(), "/swap");
    done(late);
    settle();
    EXPECT_EQ(storeRequests(), 0);
    EXPECT_EQ(s.library(), imported({entry("A", "B")}));
}

TEST_F(SwapTest, NomineesAreScreenedBeforeAnyLookup) {
    const double now = clock->now();
    LibraryEntry cold = entry("Portishead", "Dummy", LibraryEntry::cold);
    cold.coldUntil = now + 86400;
    LibraryEntry expiredCold = entry("Old Timer", "Thaw", LibraryEntry::cold);
    expiredCold.coldUntil = now - 1;
    LibraryState state = imported({entry("Radiohead", "OK Computer"), cold, expiredCold});
    // Blur's album is both heard and released, and the release wins: it may be nominated again and
    // is left out of the heard list sent to the cloud.
    state.releasedCold = QStringList{"blur|parklife"};
    writeLibrary(state);
    {
        std::lock_guard lock(heardMutex);
        heard = {{"Massive Attack", "Mezzanine"}, {"Blur", "Parklife"}};
    }
    listInStore({{"Blur", "Parklife", "1994", {"US"}},
                 {"Blur", "The Great Escape", "1995", {"US"}},
                 {"Old Timer", "Thaw", "1980", {"US"}}});
    knowInMusicBrainz({{"Blur", "Parklife"}, {"Blur", "The Great Escape"}, {"Old Timer", "Thaw"}});
    // Seven nominees shrink to two. Radiohead and Portishead are already held as active and cold,
    // Mezzanine was heard, "!!!" has no letters or digits to match on, and Blur's second album
    // follows one already accepted from the same artist. Old Timer passes because its cold storage
    // has ended.
    nominate({{"Radiohead", "Kid A", "2000"},
              {"Portishead", "Third", "2008"},
              {"Massive Attack", "Mezzanine", "1998"},
              {"!!!", "Louden Up Now", "2004"},
              {"Blur", "Parklife", "1994"},
              {"Blur", "The Great Escape", "1995"},
              {"Old Timer", "Thaw", "1980"}});
    auto& s = make();
    swapAndFinish();
    // Expired cold storage ends first: its token joins the released ones.
    EXPECT_EQ(swapLog()[0], "风格换血听过名单：共 2 张，放行名单 2 张，命中减免 1 张");
    const QJsonObject body = cloudFake.last("/swap").json();
    EXPECT_EQ(body["heard"].toArray(), QJsonArray{"Massive Attack|Mezzanine"});
    EXPECT_EQ(body["cold"].toArray(), QJsonArray{"Portishead|Dummy"});
    EXPECT_EQ(body["taste"].toString(), "爱听后摇");
    EXPECT_EQ(searchedTerms(), (QStringList{"Blur", "Old Timer"}));
    EXPECT_EQ(swapLog().mid(1, 2),
              (QStringList{"风格换血：AI 提名换入 7 张", "风格换血：换入验中 2 张"}));
    // One unprotected album to give: the first verified one comes in, the other is dropped.
    EXPECT_EQ(swapLog().last(), "风格换血完成：实际换血 1 张（可用 1 张）");
    // Radiohead went cold and joined Portishead there, and Blur is the one active album. Old Timer
    // was verified but found no place, and its expired entry is gone.
    EXPECT_EQ(s.counts(), (RecommendService::Counts{1, 2, 0}));
    EXPECT_EQ(s.library().queue, QStringList{"blur|parklife"});
}

TEST_F(SwapTest, AtMostTenAreVerified) {
    QList<StoreAlbum> albums;
    QList<Nominee> nominees;
    QList<LibraryEntry> entries;
    QList<GroupRecord> groups;
    // All twelve nominees would pass and twelve unprotected albums could give way, so the limit on
    // verification is the only thing that can stop the swap at ten.
    for (int i = 0; i < 12; ++i) {
        albums.append({QString("Artist%1").arg(i), "Record", "2000", {"US"}});
        groups.append({QString("Artist%1").arg(i), "Record"});
        nominees.append({QString("Artist%1").arg(i), "Record", "2000"});
        entries.append(entry("Old", QString::number(i)));
    }
    listInStore(albums);
    knowInMusicBrainz(groups);
    nominate(nominees);
    writeLibrary(imported(entries));
    auto& s = make();
    swapAndFinish();
    EXPECT_EQ(searchedTerms().size(), 10);
    EXPECT_FALSE(searchedTerms().contains("Artist10"));
    EXPECT_EQ(swapLog().last(), "风格换血完成：实际换血 10 张（可用 12 张）");
    EXPECT_EQ(s.counts(), (RecommendService::Counts{12, 10, 0}));
}

TEST_F(SwapTest, ReplacesUnprotectedAlbumsAndSparesTheShownOneWhenItCan) {
    // Taken once for all the cases, while the lookups move the clock on. 1e6 seconds, more than
    // eleven days, keeps the protected entries protected through each swap.
    const double now = clock->now();
    listInStore({{"N1", "New", "2000", {"US"}},
                 {"N2", "New", "2000", {"US"}},
                 {"N3", "New", "2000", {"US"}}});
    knowInMusicBrainz({{"N1", "New"}, {"N2", "New"}, {"N3", "New"}});
    nominate({{"N1", "New", ""}, {"N2", "New", ""}, {"N3", "New", ""}});
    struct Case {
        const char* name;
        QList<LibraryEntry> entries;
        QStringList replaced;
    };
    // The first album in each list is the one shown. With three newcomers and exactly three albums
    // to give, it has to go too; with four to give it stays. In the middle case a single
    // unprotected album limits the swap to one, however many were verified.
    const QList<Case> cases = {
        {"the shown one too",
         {entry("Head", "H"), entry("U", "1"), protectedEntry("P", "1", now + 1e6),
          protectedEntry("U", "2", now)},
         {"head|h", "u|1", "u|2"}},
        {"only one to give",
         {protectedEntry("P", "1", now + 1e6), entry("U", "1"),
          protectedEntry("P", "2", now + 1e6)},
         {"u|1"}},
        {"the shown one spared",
         {entry("Head", "H"), entry("U", "1"), entry("U", "2"), entry("U", "3")},
         {"u|1", "u|2", "u|3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeLibrary(imported(c.entries));
        auto& s = make();
        swapAndFinish();
        // The store's paced lookups take their time: the albums change hands at the end.
        const double swapped = clock->now();
        const LibraryState after = s.library();
        QStringList cold, added;
        for (const LibraryEntry& e : after.entries) {
            if (e.status == LibraryEntry::cold) {
                cold << e.key;
                // Allows two seconds, because the end time is set during the swap and the clock is
                // read only after it has settled.
                EXPECT_NEAR(e.coldUntil, swapped + RecommendService::firstColdSeconds, 2);
                EXPECT_EQ(after.coldCounts->value(RecommendService::token(e.artist, e.album)), 1);
                EXPECT_FALSE(after.queue.contains(e.key));
            } else if (e.key.endsWith("|new")) {
                added << e.key;
                ASSERT_TRUE(e.protectedUntil);
                EXPECT_NEAR(*e.protectedUntil, swapped + RecommendService::protectSeconds, 2);
                EXPECT_EQ(after.queue.count(e.key), 1);
            }
        }
        cold.sort();
        EXPECT_EQ(cold, c.replaced);
        EXPECT_EQ(added.size(), c.replaced.size());
        // All entries began active and queued, so a size equal to their number means that each key
        // removed was matched by one added.
        EXPECT_EQ(after.queue.size(), c.entries.size());
        EXPECT_EQ(s.counts().active, c.entries.size());
        service.reset();
        cloudFake.clearRequests();
    }
}

TEST_F(SwapTest, ColdStorageLastsLongerTheSecondTime) {
    listInStore({{"N1", "New", "2000", {"US"}}});
    writePool({{"N1", "N1", "New", "", ""}}); // seeded: no MusicBrainz gate
    nominate({{"N1", "New", ""}});
    // P is both shown and protected, which leaves U as the only album that can go.
    LibraryState state = imported({protectedEntry("P", "1", clock->now() + 100), entry("U", "1")});
    state.coldCounts = QMap<QString, qint64>{{"u|1", 1}, {"other|x", 4}};
    writeLibrary(state);
    auto& s = make();
    swapAndFinish();
    const double swapped = clock->now();
    const LibraryState after = s.library();
    EXPECT_EQ(after.entries[1].status, LibraryEntry::cold);
    // The count of 1 for u|1 marks an earlier stay, so the longer period applies and the count
    // becomes 2. The entry for other|x must pass through untouched.
    EXPECT_NEAR(after.entries[1].coldUntil, swapped + RecommendService::repeatColdSeconds, 2);
    EXPECT_EQ(after.coldCounts, (QMap<QString, qint64>{{"u|1", 2}, {"other|x", 4}}));
    EXPECT_EQ(diskLibrary(), after);
}

TEST_F(SwapTest, AnAlbumTheLibraryHoldsIsNoNewcomer) {
    // The store answers these spellings with albums the library holds, or with one an earlier
    // nominee brought.
    listInStore({{"Pink Floyd", "The Wall", "1979", {"US"}},
                 {"Low", "Secret Name", "1999", {"US"}},
                 {"Wire", "Pink Flag", "1977", {"US"}}});
    // The suspended Wire album is found again as a verified newcomer; the old entry must make way,
    // or the library would hold the same key twice.
    LibraryEntry held = entry("Wire", "Pink Flag", LibraryEntry::suspended);
    LibraryState state = imported(
        {entry("Pink Floyd", "The Wall"), entry("U", "1"), entry("U", "2"), entry("U", "3"), held});
    writeLibrary(state);
    knowInMusicBrainz({{"Pink Floyd", "The Wall"}, {"Low", "Secret Name"}, {"Wire", "Pink Flag"}});
    // Altered artist names get past the screening, so the duplicates show only in the store's
    // answers. The first is an album already active, the third repeats what the second brought,
    // and the fourth matches a suspended entry. That leaves Low and Wire as the two verified.
    nominate({{"The Pink Floyd", "The Wall", ""},
              {"Low", "Secret Name", ""},
              {"Low Band", "Secret Name", ""},
              {"Wire Band", "Pink Flag", ""}});
    auto& s = make();
    swapAndFinish();
    EXPECT_EQ(swapLog()[2], "风格换血：换入验中 2 张");
    const LibraryState after = s.library();
    QStringList keys;
    for (const LibraryEntry& e : after.entries) {
        if (e.status == LibraryEntry::active) keys << e.key;
    }
    keys.sort();
    EXPECT_EQ(keys.count("pink floyd|the wall"), 1);
    EXPECT_EQ(keys.count("low|secret name"), 1);
    EXPECT_EQ(keys.count("wire|pink flag"), 1);
    EXPECT_EQ(std::count_if(after.entries.cbegin(), after.entries.cend(),
                            [](const LibraryEntry& e) { return e.key == "wire|pink flag"; }),
              1)
        << "the suspended entry gave way";
    QStringList sortedQueue = after.queue;
    // Equal sizes after removing duplicates mean that no key is queued twice; the order plays no
    // part.
    sortedQueue.removeDuplicates();
    EXPECT_EQ(sortedQueue.size(), after.queue.size());
}
