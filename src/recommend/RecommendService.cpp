/*
 * Builds the service, loads its library and supplies the plumbing that its other methods share:
 * locked snapshots, saving, and the hops to the work queue and the main queue. A service has to
 * come from create(), because those hops rely on weak_from_this(), which works only once a
 * shared_ptr owns the object. Posted work holds just a weak pointer until it runs, so work still
 * waiting when the service dies does nothing.
 */
#include "recommend/RecommendService.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/JsonFile.h"
#include "cloud/CloudService.h"
#include "cloud/IntroService.h"
#include "cloud/NetHealth.h"
#include "core/AppPaths.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "core/ServiceAddress.h"
#include "core/Text.h"
#include "covers/ITunesService.h"
#include "covers/MusicBrainzService.h"
#include "recommend/TasteService.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <algorithm>

namespace {

QString libraryPath() {
    return AppPaths::supportDir() + QStringLiteral("/library.json");
}

StoreWriter::Write
libraryWrite(std::function<Result<void>(const QString& path, const QJsonObject& library)> standIn) {
    // The function is moved into the closure, so the writer owns what it calls and need not reach
    // back into the service.
    return [standIn = std::move(standIn)](const QString& path,
                                          const QByteArray& bytes) -> Result<void> {
        // A stand-in (tests) is handed the object that was encoded.
        if (standIn) return standIn(path, QJsonDocument::fromJson(bytes).object());
        return JsonFile(path).saveEncoded(bytes);
    };
}

} // namespace

// The argument orders differ: cnShelfMeta takes albumAlt before year, searchAlbum takes year
// before albumAlt. All of them are QStrings, so a swapped pair would still compile.
RecommendService::Catalogue RecommendService::Catalogue::live() {
    Catalogue c;
    c.cnShelfMeta = [](const QString& artist, const QString& album, const QString& albumAlt,
                       const QString& year, double timeout, bool paced) {
        return ITunesService::cnShelfMeta(artist, album, albumAlt, year, timeout, paced);
    };
    c.searchAlbum = [](const QString& artist, const QString& album, const QString& country,
                       double timeout, const QString& year, const QString& albumAlt, bool paced) {
        return ITunesService::searchAlbum(artist, album, country, timeout, year, albumAlt, paced);
    };
    c.fetchData = [](const QUrl& url, double timeout) {
        return ITunesService::fetchData(url, timeout);
    };
    c.fetchDataPaced = [](const QUrl& url, double timeout, double minInterval) {
        return ITunesService::fetchDataPaced(url, timeout, minInterval);
    };
    c.releaseGroupExists = [](const QString& artist, const QString& album) {
        return MusicBrainzService::releaseGroupExists(artist, album);
    };
    c.coverArtArchiveData = [](const QString& artist, const QString& album) {
        return MusicBrainzService::coverArtArchiveData(artist, album);
    };
    c.fetchReleaseGroups = [](const QString& query) {
        return MusicBrainzService::fetchReleaseGroups(query);
    };
    return c;
}

// The constructor is private, hence the plain new instead of make_shared. The observer is
// registered only afterwards: inside the constructor weak_from_this() would still be empty, and
// the observer would find no service to act on.
std::shared_ptr<RecommendService> RecommendService::create(Dependencies dependencies) {
    std::shared_ptr<RecommendService> service(new RecommendService(std::move(dependencies)));
    service->observeRecovery();
    return service;
}

// Members are initialised in the order the header declares them, not the order written here.
// `deps` has to stay first there, since the generator and the library writer read it. With a fixed
// seed the generator yields the same sequence of shuffles on each run.
RecommendService::RecommendService(Dependencies dependencies)
    : deps(std::move(dependencies)),
      random(deps.seed ? *deps.seed : QRandomGenerator::system()->generate()),
      styleSwap(swapLibrary()), coverRepair(repairLibrary()), reverify(reverifyLibrary()),
      libraryWriter(QStringLiteral("专辑库"), QStringLiteral("murvale.recommend.library"),
                    libraryWrite(deps.writer), &Log::info),
      suspendedWriter(
          QStringLiteral("挂起专辑清单"), QStringLiteral("murvale.recommend.suspended"),
          [](const QString& path, const QByteArray& bytes) {
              return AtomicFile::write(path, bytes);
          },
          &Log::info) {
    load();
    // The rotation clock is not part of the stored library, so it starts afresh with each service.
    lastRotate = Clock::now();
}

RecommendService::~RecommendService() = default;

// A failed read leaves the library empty and ends there. Content that loads as an object but
// breaks the strict rules of LibraryState also leaves it empty, after the file has been set aside.
void RecommendService::load() {
    const JsonFile file(libraryPath());
    const Result<QJsonObject> object = file.load();
    if (!object) return;
    const auto state = LibraryState::fromJson(object.value());
    if (!state) {
        // Kept beside the file: the next save would otherwise destroy it for good.
        file.setAside();
        return;
    }
    // Going through changeLibrary() also raises the generation, which tells the canonical index
    // that it is out of date.
    changeLibrary([&](LibraryState& lib) { lib = *state; });
}

// The observer keeps a weak pointer, so being registered does not keep the service alive. The
// decision is made on the main queue, where the state of the re-verification belongs, and the
// service is locked again there because it may have gone in between.
void RecommendService::observeRecovery() {
    if (!deps.health) return;
    std::weak_ptr<RecommendService> weak = weak_from_this();
    deps.health->addRecoveryObserver([weak] {
        if (weak.expired()) return;
        MainQueue::async([weak] {
            const auto self = weak.lock();
            if (!self) return;
            if (self->reverify.isOwed() && self->deps.settings->recommendEnabled())
                self->reverifySuspended();
        });
    });
}

// saveLock is taken first and stateLock inside it, the latter only for the copy, so readers do not
// wait for the encoding. Calling this from within readLibrary() or changeLibrary() would deadlock,
// as stateLock is not recursive. Without saveLock, one thread could copy, a second could change,
// copy and hand over, and the first would then hand over its older copy.
void RecommendService::save() {
    std::lock_guard writing(saveLock);
    const LibraryState copy = readLibrary([](const LibraryState& lib) { return lib; });
    const QString path = libraryPath();
    libraryWriter.put(path, JsonFile(path).encode(copy.toJson()));
}

void RecommendService::notify() {
    // onUpdate is looked up when the work runs on the main queue, not when notify() is called.
    onMain([](RecommendService& self) {
        if (self.onUpdate) self.onUpdate();
    });
}

// An entry with some other status would add to none of the three, so their sum need not equal the
// number of entries.
RecommendService::Counts RecommendService::counts() {
    return readLibrary([](const LibraryState& lib) {
        Counts c;
        for (const LibraryEntry& e : lib.entries) {
            if (e.status == LibraryEntry::active)
                ++c.active;
            else if (e.status == LibraryEntry::cold)
                ++c.cold;
            else if (e.status == LibraryEntry::suspended)
                ++c.suspended;
        }
        return c;
    });
}

bool RecommendService::generating() {
    std::lock_guard lock(stateLock);
    return _generating;
}

void RecommendService::setGenerating(bool value) {
    std::lock_guard lock(stateLock);
    _generating = value;
}

LibraryState RecommendService::library() {
    // The containers are implicitly shared, so the copy made under the lock is cheap; the data is
    // duplicated only when one side changes.
    return readLibrary([](const LibraryState& lib) { return lib; });
}

// The dash is part of each ending: "Blue - EP " is lowered and trimmed to "blue - ep" and matches,
// while "Deep" does not.
bool RecommendService::isSingleOrEPForm(const QString& album) {
    static const QString endings[] = {
        QStringLiteral("- single"),  QStringLiteral("- ep"),    QStringLiteral("\u2013 single"),
        QStringLiteral("\u2013 ep"), QStringLiteral("-single"), QStringLiteral("-ep"),
    };
    const QString form = Text::trimmedWhitespaceAndNewlines(album.toLower());
    return std::any_of(std::begin(endings), std::end(endings),
                       [&](const QString& ending) { return form.endsWith(ending); });
}

QString RecommendService::token(const QString& artist, const QString& album) {
    return ITunesService::normalize(artist) + u'|' + ITunesService::normalize(album);
}

QString RecommendService::deezerBase() {
    return ServiceAddress::resolve("MURVALE_DEEZER_BASE", QStringLiteral("deezerBaseURL"),
                                   QStringLiteral("https://api.deezer.com"));
}

// Decides by decoding the picture in full. The limit is in megabytes: at four bytes a pixel, 5000
// by 5000 takes about 95 and passes, 6000 by 6000 takes about 137 and is refused.
bool RecommendService::decodesAsImage(const QByteArray& bytes) {
    if (bytes.isEmpty()) return false;
    QBuffer buffer;
    // The data has to be set before the buffer is opened; QBuffer ignores setData() on an open
    // one.
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A cover that claims a huge canvas is refused before anything is allocated for it.
    reader.setAllocationLimit(128);
    return !reader.read().isNull();
}

// An unreadable file and a malformed list both give nothing; a valid empty list is still a result.
std::optional<QList<PoolItem>> RecommendService::readSeedList() const {
    QFile file(deps.poolPath);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return PoolItem::decodeList(file.readAll());
}

// Takes the library as an argument instead of locking, because the caller already holds stateLock.
// The same lock protects `random`, which the shuffle advances.
QStringList RecommendService::shuffledActiveKeys(const LibraryState& library) {
    QStringList keys;
    for (const LibraryEntry& e : library.entries) {
        if (e.status == LibraryEntry::active) keys.append(e.key);
    }
    shuffle(keys);
    return keys;
}

void RecommendService::shuffle(QStringList& keys) {
    std::shuffle(keys.begin(), keys.end(), random);
}

// The strong pointer is taken when the work starts and held until it returns, so the service
// cannot vanish midway.
void RecommendService::onQueue(std::function<void(RecommendService&)> work) {
    std::weak_ptr<RecommendService> weak = weak_from_this();
    queue.async([weak, work = std::move(work)] {
        if (const auto self = weak.lock()) work(*self);
    });
}

// The main-queue twin of onQueue(), with the same lifetime rule. Callers must not count on the
// work having run when this returns.
void RecommendService::onMain(std::function<void(RecommendService&)> work) {
    std::weak_ptr<RecommendService> weak = weak_from_this();
    MainQueue::async([weak, work = std::move(work)] {
        if (const auto self = weak.lock()) work(*self);
    });
}
