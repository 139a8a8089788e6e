/*
 * Drives TasteService through a fake cloud and a clock that the tests move by hand. Albums go into
 * a RecordStore, a popover opening or a new record asks the service to evaluate, and the checks
 * look at the request sent, the state in memory, the JSON file, the log and the two callbacks.
 * Results are read after clock->settle() or an advance, when pending work has had its turn.
 * Reopening the service on the same file shows what survives from one instance to the next.
 */
#include "HistoryFixture.h"

#include "base/AtomicFile.h"
#include "base/Dispatch.h"
#include "recommend/RecordStore.h"
#include "recommend/TasteService.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

namespace {

// Calling open() again replaces the service but keeps the records, the fake cloud and the file, so
// a test can go on from what an earlier instance saved.
class TasteTest : public CloudHistoryTest {
protected:
    void SetUp() override {
        CloudHistoryTest::SetUp();
        replyWith("一句话的口味。");
    }
    void TearDown() override {
        // Pending work ends while the service and the fields its callbacks write to still exist;
        // the base fixture is taken down last.
        clock->settle();
        taste.reset();
        CloudHistoryTest::TearDown();
    }

    TasteService& open(TasteService::Writer writer = {}) {
        taste = std::make_unique<TasteService>(path(), records, cloud, std::move(writer));
        // The file is read at the moment of the notification, so textOnDiskWhenUpdated holds the
        // new text only if the save came first.
        taste->onTextUpdated = [this] {
            ++textUpdates;
            textOnDiskWhenUpdated = stateOnDisk().text;
        };
        // The lock allows for a swap that arrives on a thread other than the test's; swapTexts()
        // takes the same lock to copy the list.
        taste->setStyleSwap([this](const QString& text) {
            std::lock_guard lock(swapMutex);
            swaps.append(text);
        });
        return *taste;
    }

    static QString path() { return dataFile("taste.json"); }
    // Content that fromJson rejects reads as an empty state, so an expected empty field does not
    // prove by itself that something was saved.
    static TasteState stateOnDisk() {
        return TasteState::fromJson(jsonObject(readFile(path()))).value_or(TasteState{});
    }
    void replyWith(const QString& text) {
        fake.reply("POST", "/taste", FakeCloudService::json(QJsonObject{{"text", text}}));
    }
    // Hears `count` new albums, a second apart; the delegate's call after each is optional.
    void hear(int count, bool evaluate = false) {
        for (int i = 0; i < count; ++i) {
            // The counter runs on across calls: hear(2) and then hear(1) record Album 1 to Album 3
            // with no repeat.
            ++albums;
            records.recordTrack(track("Artist", QStringLiteral("Album %1").arg(albums), "t"));
            // With evaluate set, open() must have been called first, since taste is null until
            // then.
            if (evaluate) taste->evaluateOnNewRecord();
            clock->advance(1);
        }
    }
    // Waits for the generation as well. Tests that need to look at a running one call
    // evaluateOnPopoverOpen() directly.
    void openPopover() {
        taste->evaluateOnPopoverOpen();
        clock->settle();
    }
    int requests() const { return fake.count("POST", "/taste"); }
    // The albums of the n-th request to /taste (from 0), as "artist|album".
    QStringList requestedAlbums(int n) const {
        QStringList albums;
        for (const QJsonValue& album :
             fake.requests("POST", "/taste").at(n).json().value("albums").toArray())
            albums.append(album["artist"].toString() + "|" + album["album"].toString());
        return albums;
    }
    QStringList swapTexts() {
        std::lock_guard lock(swapMutex);
        return swaps;
    }
    // The day after the one on which the test clock starts; a single advance of 86400 seconds
    // reaches it.
    static QString nextDay() { return QStringLiteral("2023-11-15"); }

    RecordStore records{dataFile("records.json")};
    std::unique_ptr<TasteService> taste;
    int albums = 0;
    int textUpdates = 0;
    QString textOnDiskWhenUpdated;
    std::mutex swapMutex;
    QStringList swaps;
};

// The cases fix the order of the steps: outer white space goes first, then the quotes around the
// text, so blanks just inside the quotes stay. Quotes within the sentence stay too. A text of up
// to 50 characters is left as it is; a longer one ends after the first mark from there on, or gets
// one added.
TEST(TasteText, Cleaning) {
    const QString fifty = QString(50, QChar(0x58F0));
    const QString thirty = QString(30, QChar(0x58F0));
    // Two emoji and a zero-width joiner: five UTF-16 units that count as one character. With 49
    // others before it the text has 54 units but is still 50 characters long.
    const QString emoji = QStringLiteral("👩‍🎤");
    const struct {
        const char* name;
        QString reply;
        QString cleaned;
    } cases[] = {
        {"wrapped", " \n“爱听“老”爵士，\n也听摇滚。”\t ", "爱听“老”爵士，也听摇滚。"},
        {"every quote kind, stacked", "「\"」喜欢民谣」”“", "喜欢民谣"},
        {"white space inside the quotes stays", "“ 喜欢民谣 ”", " 喜欢民谣 "},
        {"only quotes", "“”", ""},
        {"only white space", " \n ", ""},
        {"exactly 50 without a mark", fifty, fifty},
        {"cut after the first mark from 50 on",
         thirty + "。" + QString(29, QChar(0x58F0)) + "。" + QString(19, QChar(0x58F0)),
         thirty + "。" + QString(29, QChar(0x58F0)) + "。"},
        {"a mark before 50 only: one is added", thirty + "。" + QString(49, QChar(0x58F0)),
         thirty + "。" + QString(49, QChar(0x58F0)) + "。"},
        {"！ and ？ end it too", fifty + "啊！还有", fifty + "啊！"},
        {"50 with a cluster: unchanged", QString(49, QChar(0x58F0)) + emoji,
         QString(49, QChar(0x58F0)) + emoji},
        {"51 with a cluster: marked", QString(50, QChar(0x58F0)) + emoji,
         QString(50, QChar(0x58F0)) + emoji + "。"},
    };
    // In the case with two marks, the first is character 31 and is passed over; the second is
    // character 61, so the last 19 of the 80 characters are cut off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TasteService::cleanedText(c.reply), c.cleaned);
    }
    EXPECT_EQ(TasteService::characterCount(thirty + "。" + QString(29, QChar(0x58F0)) + "。"), 61);
    EXPECT_EQ(TasteService::characterCount(QString(3, QChar(0x58F0)) + emoji), 4);
}

TEST_F(TasteTest, ColdStartAtTheThirdAlbumStoresSavesThenNotifiesAndSwapsOnce) {
    open();
    hear(2, true);
    EXPECT_EQ(requests(), 0);
    // Two albums: the opening only stamps the day.
    openPopover();
    EXPECT_EQ(stateOnDisk().lastEvalDay, "2023-11-14");

    // The day is already stamped by the opening above, yet the third album still sends a request:
    // the cold start does not depend on the stamp.
    hear(1, true);
    clock->settle();
    ASSERT_EQ(requests(), 1);
    // The request lists the newest album first and keeps the case of the names; the stored keys
    // have the same order in lower case.
    EXPECT_EQ(requestedAlbums(0),
              (QStringList{"Artist|Album 3", "Artist|Album 2", "Artist|Album 1"}));
    const TasteState state = taste->state();
    EXPECT_EQ(state.text, "一句话的口味。");
    EXPECT_EQ(state.albumKeys, (QStringList{"artist|album 3", "artist|album 2", "artist|album 1"}));
    EXPECT_TRUE(state.coldStartUsed);
    EXPECT_EQ(stateOnDisk(), state);
    EXPECT_EQ(textUpdates, 1);
    EXPECT_EQ(textOnDiskWhenUpdated, "一句话的口味。");
    EXPECT_EQ(swapTexts(), QStringList{"一句话的口味。"});
    // The logged length counts the closing mark: six characters and the mark make 7.
    EXPECT_TRUE(logLines().contains("偏好描述已生成（7 字）：一句话的口味。"));
    EXPECT_FALSE(taste->isGenerating());
    EXPECT_EQ(taste->currentText(), "一句话的口味。");
}

TEST_F(TasteTest, AFailedColdStartIsUsedUpAndTheNextOpeningTriesAgain) {
    fake.reply("POST", "/taste", FakeCloudService::error("busy", 503));
    open();
    hear(3, true);
    clock->settle();
    EXPECT_EQ(requests(), 1);
    EXPECT_TRUE(logLines().contains("偏好描述：AI 无回话或为空，这次不生成"));
    // The flag is spent although no text came, but the day stays unstamped. That is what lets a
    // later opening try again, while a fourth album does not.
    EXPECT_TRUE(stateOnDisk().coldStartUsed);
    EXPECT_EQ(stateOnDisk().lastEvalDay, "");

    hear(1, true);
    clock->settle();
    EXPECT_EQ(requests(), 1);

    replyWith("后来有了。");
    openPopover();
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(requestedAlbums(1).size(), 4);
    EXPECT_EQ(taste->currentText(), "后来有了。");
    EXPECT_EQ(stateOnDisk().lastEvalDay, "2023-11-14");
}

TEST_F(TasteTest, WithATextOpeningsStampTheDayUntilTenNewAlbumsDiffer) {
    open();
    hear(3, true);
    clock->settle();
    ASSERT_EQ(requests(), 1);

    // Nine albums: never enough for a new text, whatever the day.
    hear(6);
    for (int day = 0; day < 2; ++day) {
        clock->advance(86400);
        openPopover();
        openPopover();
    }
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(stateOnDisk().lastEvalDay, "2023-11-16");

    // The tenth album, seen the next day.
    hear(1);
    openPopover();
    EXPECT_EQ(requests(), 1);
    clock->advance(86400);
    openPopover();
    ASSERT_EQ(requests(), 2);
    EXPECT_EQ(requestedAlbums(1).size(), 10);
    const QStringList keys = taste->state().albumKeys;
    EXPECT_EQ(keys.first(), "artist|album 10");
    EXPECT_EQ(stateOnDisk().lastEvalDay, "2023-11-17");

    // The same ten in another order of recency are other keys: a new text the next day.
    records.recordTrack(track("Artist", "Album 1", "again"));
    clock->advance(86400);
    openPopover();
    EXPECT_EQ(requests(), 3);
    EXPECT_EQ(taste->state().albumKeys.first(), "artist|album 1");
    // The cloud gave the same sentence three times, and each generation still handed it to the
    // style swap.
    EXPECT_EQ(swapTexts().size(), 3);
}

TEST_F(TasteTest, OneEvaluationADayWithTheSameTenAlbums) {
    open();
    hear(10);
    openPopover();
    ASSERT_EQ(requests(), 1);
    const QByteArray afterGeneration = readFile(path());

    // The generation stamped the day; later openings that day do nothing at all.
    int writes = 0;
    // The new instance starts from the saved file. Its writer counts the saves and still carries
    // them out, so stateOnDisk() remains usable.
    open([&](const QString& file, const QByteArray& bytes) {
        ++writes;
        return AtomicFile::write(file, bytes);
    });
    openPopover();
    openPopover();
    EXPECT_EQ(writes, 0);
    // The next day the same ten only stamp it, once.
    clock->advance(86400);
    openPopover();
    openPopover();
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(stateOnDisk().lastEvalDay, nextDay());
    // The text and the keys are the same as before; the new day alone makes the bytes differ.
    EXPECT_NE(readFile(path()), afterGeneration);
}

TEST_F(TasteTest, ASecondGenerationIsDroppedAndALateReplyIsIgnored) {
    // A reply that keeps the connection alive past the wait, a byte every 5 s.
    FakeReply late = FakeCloudService::json(QJsonObject{{"text", "迟到。"}});
    late.dribble = 5;
    fake.reply("POST", "/taste", late);
    open();
    hear(3);
    // No settle here, as that could let the generation end before the checks on a running one.
    taste->evaluateOnPopoverOpen();
    EXPECT_TRUE(taste->isGenerating());
    // Running: the cold start and a second opening add no request and stamp nothing.
    taste->evaluateOnNewRecord();
    taste->evaluateOnPopoverOpen();
    clock->advance(1);
    EXPECT_EQ(requests(), 1);
    // The cold start counts as used even though its generation was dropped in favour of the
    // running one.
    EXPECT_TRUE(stateOnDisk().coldStartUsed);
    EXPECT_EQ(stateOnDisk().lastEvalDay, "");

    // One second has passed already, so this stops one second short of the limit; the next advance
    // reaches it exactly.
    clock->advance(TasteService::replyWaitSeconds - 2);
    EXPECT_TRUE(taste->isGenerating());
    clock->advance(1);
    EXPECT_FALSE(taste->isGenerating());
    EXPECT_TRUE(logLines().contains("偏好描述：AI 无回话或为空，这次不生成"));
    // Whatever the request still brings is dropped.
    const QByteArray before = readFile(path());
    clock->advance(200);
    EXPECT_EQ(taste->currentText(), "");
    EXPECT_EQ(readFile(path()), before);
    EXPECT_EQ(textUpdates, 0);
    EXPECT_TRUE(swapTexts().isEmpty());
}

TEST_F(TasteTest, UnusableRepliesChangeNothing) {
    const struct {
        const char* name;
        FakeReply reply;
    } cases[] = {
        {"html", FakeCloudService::html(200, "<html><body>hi</body></html>")},
        {"array", FakeCloudService::raw("[]")},
        {"empty body", FakeCloudService::raw("")},
        {"empty text", FakeCloudService::json(QJsonObject{{"text", ""}})},
        {"only quotes", FakeCloudService::json(QJsonObject{{"text", "“”"}})},
    };
    open();
    hear(3);
    // One service serves all the cases: a failed generation leaves the day unstamped, so the next
    // opening sends a request again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reply("POST", "/taste", c.reply);
        // Emptied for each case, because the log is compared as a whole with a single line.
        home.clearSystemLog();
        const QByteArray before = readFile(path());
        const int sent = requests();
        openPopover();
        EXPECT_EQ(requests(), sent + 1);
        EXPECT_EQ(logLines(), QStringList{"偏好描述：AI 无回话或为空，这次不生成"});
        EXPECT_EQ(readFile(path()), before);
        EXPECT_EQ(taste->state(), TasteState{});
    }
    EXPECT_EQ(textUpdates, 0);
}

TEST_F(TasteTest, AnUnusableFileIsSetAsideAndTheStateStartsEmpty) {
    // The control: with all four fields present and of the right type the file loads. The cases
    // below then lack a field, hold a wrong type in one, or stop in the middle.
    const QByteArray complete = R"({"text":"旧","albumKeys":["a|b"],"coldStartUsed":true,)"
                                R"("lastEvalDay":"2023-11-14"})";
    ASSERT_TRUE(writeFile(path(), complete));
    EXPECT_EQ(open().currentText(), "旧");

    const QByteArray cases[] = {
        R"({"text":"旧","albumKeys":["a|b"],"coldStartUsed":true})",
        R"({"text":"旧","albumKeys":[1],"coldStartUsed":true,"lastEvalDay":""})",
        R"({"text":"旧","albumKeys":[],"coldStartUsed":"yes","lastEvalDay":""})",
        complete.left(30),
    };
    for (const QByteArray& content : cases) {
        SCOPED_TRACE(content.constData());
        ASSERT_TRUE(writeFile(path(), content));
        open();
        EXPECT_EQ(taste->state(), TasteState{});
        // The rejected bytes are kept unchanged beside the old path, and each case replaces what
        // the one before left there.
        EXPECT_EQ(readFile(path() + ".bad"), content);
        EXPECT_FALSE(QFile::exists(path()));
        // No album was heard, so the opening only stamps the day. This shows that saving works
        // again at the path just vacated.
        openPopover();
        EXPECT_EQ(stateOnDisk().lastEvalDay, "2023-11-14");
    }
}

// The main thread saves the cold-start flag while the generation stores its text and saves:
// whichever write comes last must hold the text.
TEST_F(TasteTest, InterleavedSavesLeaveTheNewerStateOnDisk) {
    open();
    hear(3);
    // The reply waits for the main thread's save to begin.
    std::atomic<bool> replyReleased{false};
    fake.handle("POST", "/taste", [&](const CloudRequest&) {
        QElapsedTimer guard;
        guard.start();
        // The limit of 10 seconds turns a missing release into a failed check instead of a hang.
        while (!replyReleased && guard.elapsed() < 10000)
            QThread::yieldCurrentThread();
        return FakeCloudService::json(QJsonObject{{"text", "一句话的口味。"}});
    });
    int writes = 0;
    open([&](const QString& file, const QByteArray& bytes) {
        // The first save holds bytes made before the text existed and lands late on purpose.
        // currentText() must be readable during a save, or this wait would run out.
        if (++writes == 1) {
            // The first write (the main thread's, flag only) holds on until the generation has
            // stored its text and gone to save it.
            replyReleased = true;
            QElapsedTimer guard;
            guard.start();
            while (taste->currentText().isEmpty() && guard.elapsed() < 10000)
                QThread::yieldCurrentThread();
            EXPECT_FALSE(taste->currentText().isEmpty()) << "the generation never stored a text";
        }
        return AtomicFile::write(file, bytes);
    });
    // The popover starts the generation; the first record then saves the cold-start flag while
    // it runs.
    taste->evaluateOnPopoverOpen();
    taste->evaluateOnNewRecord();
    clock->settle();
    // One save for the flag and one for the text; the second must land last.
    EXPECT_EQ(writes, 2);
    const TasteState disk = stateOnDisk();
    EXPECT_EQ(disk.text, "一句话的口味。");
    EXPECT_TRUE(disk.coldStartUsed);
}

TEST_F(TasteTest, WithoutAStyleSwapANewTextStillArrives) {
    open();
    // Takes away the callback that open() installed, so swaps must stay empty while the text is
    // still stored and announced.
    taste->setStyleSwap({});
    hear(3, true);
    clock->settle();
    EXPECT_EQ(taste->currentText(), "一句话的口味。");
    EXPECT_EQ(textUpdates, 1);
    EXPECT_TRUE(swapTexts().isEmpty());
}

} // namespace

namespace {

// An opening while the history is still loading is judged once it is loaded, never on the part
// read so far (which would stamp the day with too few albums).
TEST_F(TasteTest, AnOpeningBeforeTheHistoryIsLoadedIsJudgedOnceItIs) {
    hear(10);
    // The second store reads the same file, so the ten albums must be on disk before it loads.
    records.flush();
    RecordStore later(dataFile("records.json"), {}, RecordStore::Load::later);
    TasteService service(path(), later, cloud);

    service.evaluateOnPopoverOpen();
    service.evaluateOnNewRecord();
    clock->settle();
    EXPECT_EQ(requests(), 0);
    EXPECT_EQ(service.state().lastEvalDay, "");

    // Nobody asks for an evaluation again: the opening made before loading is remembered and leads
    // to exactly one request.
    later.loadInBackground();
    later.flush();
    clock->settle();
    ASSERT_EQ(requests(), 1);
    EXPECT_EQ(requestedAlbums(0).size(), 10);
    EXPECT_EQ(service.state().lastEvalDay, "2023-11-14");
}

} // namespace
