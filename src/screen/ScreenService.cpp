/*
 * Holds the pairing token of the cover display, checks at intervals that the display answers, and
 * has the wanted album sent again when it may have lost it. The token is read from the secret
 * store away from the main queue and cached, so isPaired() and token() answer without touching the
 * store. Once a token is known, pairingFound() starts discovery, repeats the last report and
 * polls; each status reply then returns to the main queue, where handleTick() picks between a full
 * resync, a flush and dropping the pairing. The service has to be made through create(), and
 * start() comes after that because its callbacks need a weak pointer.
 */
#include "screen/ScreenService.h"

#include "screen/ScreenText.h"

#include "base/Clock.h"
#include "base/UserDefaults.h"
#include "core/AppPaths.h"
#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace {

const QString pairNeedsFourText = QStringLiteral("配对码是 4 位数字");
const QString pairedText = QStringLiteral("配对成功");
const QString wrongCodeText = QStringLiteral("配对码不对，看一眼屏上显示的 4 位码");
const QString noAnswerText = QStringLiteral("连不上屏幕，看 app.log 里 [SCREEN] 的记录");
const QString tokenNotSavedText =
    QStringLiteral("配对成功但令牌保存失败，请确认系统密钥环（Secret Service）可用后重新配对");
const QString unpairedByScreenText = QStringLiteral("屏幕已取消配对，请重新输入配对码");

// Counts characters as a reader sees them, so a letter with a combining accent is one. The finder
// starts at 0 and each call moves to the end of the next cluster: "1234" gives 1, 2, 3, 4 and then
// -1, which ends the loop with a count of 4. An empty text gives -1 at once and counts 0.
int graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString legacyTokenPath() {
    return QDir(AppPaths::supportDir())
        .filePath(QString::fromLatin1(ScreenService::legacyTokenFile));
}

// The token of the old plain-text store, trimmed; none when the file is missing or blank.
std::optional<QString> legacyToken() {
    QFile file(legacyTokenPath());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString text = QString::fromUtf8(file.readAll()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

void removeLegacyToken() {
    if (QFile::exists(legacyTokenPath())) QFile::remove(legacyTokenPath());
}

} // namespace

// The constructor is private, which rules out std::make_shared. The shared pointer must exist
// before weak() is of use, so work that captures weak() waits for start() and isn't done in the
// constructor.
std::shared_ptr<ScreenService> ScreenService::create(Parts parts) {
    return std::shared_ptr<ScreenService>(new ScreenService(std::move(parts)));
}

ScreenService::ScreenService(Parts parts)
    : secrets(std::move(parts.secrets)), display(std::move(parts.display)),
      settings(std::move(parts.settings)), makeBrowser(std::move(parts.makeBrowser)),
      queue(std::make_shared<EventLoopQueue>(QStringLiteral("murvale.screen"))),
      secretQueue(std::make_shared<SerialQueue>(QStringLiteral("murvale.screen-secrets"))) {}

// The display object is shared and may outlive the service, so its callbacks are taken off first.
// The browser is then torn down in a blocking call: capturing the bare `this` works because the
// members stay alive until that call returns.
ScreenService::~ScreenService() {
    if (display) {
        display->onSleep = nullptr;
        display->onWake = nullptr;
    }
    // The browser belongs to the queue's thread.
    queue->sync([this] {
        if (nwBrowser) nwBrowser->cancel();
        nwBrowser.reset();
    });
}

void ScreenService::start() {
    if (started) return;
    started = true;
    auto self = weak();
    // The store may wait for the user to unlock it: the token is read on a queue of its own and
    // the start goes on once it is known.
    refreshToken([self](bool paired) {
        auto s = self.lock();
        if (!s) return;
        if (paired) {
            s->pairingFound();
        } else {
            Log::info(QStringLiteral("[SCREEN] 未配对，启动不做局域网发现（搜索/配对时再开始）"));
        }
    });
    display->onSleep = [self] {
        if (auto s = self.lock()) s->displayDidSleep();
    };
    display->onWake = [self] {
        if (auto s = self.lock()) s->displayDidWake();
    };
    // The timer also runs while unpaired. heartbeatTick() then returns without a request, but the
    // token is still read again, which is how a late store gets noticed.
    heartbeat = std::make_unique<RepeatingTimer>(heartbeatInterval, [self] {
        auto s = self.lock();
        if (!s) return;
        s->heartbeatTick();
        // A store that came up, or a token changed by another copy, is seen within a beat.
        s->refreshToken({});
    });
    heartbeat->start();
}

std::optional<QString> ScreenService::token() const {
    std::lock_guard guard(tokenLock);
    return cachedToken;
}

// The cache can change while the read waits in the queue, so the token's generation is noted now
// and compared afterwards. A read with `then` is always queued, since its caller expects an
// answer; one without it is dropped while another such read is still waiting.
void ScreenService::refreshToken(std::function<void(bool paired)> then) {
    if (!then && tokenReadQueued.exchange(true)) return;
    std::weak_ptr<ScreenService> self = weak();
    quint64 generation;
    {
        std::lock_guard guard(tokenLock);
        generation = tokenGeneration;
    }
    secretQueue->async([self, generation, then = std::move(then)] {
        auto s = self.lock();
        if (!s) return;
        // Cleared before the read and not after it, so that a request arriving while the store is
        // being asked queues a fresh read and doesn't rely on this one.
        if (!then) s->tokenReadQueued = false;
        bool answered = false;
        const auto read = s->readStoredToken(&answered);
        bool paired;
        bool found = false;
        {
            std::lock_guard guard(s->tokenLock);
            const bool unknownBefore = !s->tokenKnown;
            // A token saved or deleted meanwhile is newer than what was read.
            if (generation == s->tokenGeneration) {
                s->cachedToken = read;
                // A store that did not answer has not said that there is no pairing.
                if (answered || read) s->tokenKnown = true;
            }
            // Taken from the cache, not from `read`: when the generation has moved on, the caller
            // hears about the newer token. `found` is true only on the step from unknown to
            // paired, so later beats don't start the link again.
            paired = s->cachedToken.has_value();
            found = paired && unknownBefore;
        }
        if (then) {
            MainQueue::async([then, paired] { then(paired); });
        } else if (found) {
            // A keyring that answered only after the start's own read gave up.
            MainQueue::async([self] {
                if (auto s = self.lock()) s->pairingFound();
            });
        }
    });
}

// Asks the store first and falls back to the old file when the store fails or holds nothing but
// blanks. A token found only in the file is also copied into the store on the way.
std::optional<QString> ScreenService::readStoredToken(bool* answered) const {
    const QString service = QString::fromLatin1(tokenService);
    const auto found = secrets->lookup(service, {});
    *answered = bool(found);
    if (!found) {
        // Read for every request: say so now and then, not each time.
        const double now = Clock::monotonic();
        double last = lastLookupFailureLog;
        // The exchange lets one thread log when several fail together. With a gap of 30 s, a
        // failure at 100 is logged, one at 120 is not, and one at 130 is again; the start value of
        // minus infinity lets the first failure through.
        if (now - last >= rediscoveryGap && lastLookupFailureLog.compare_exchange_strong(last, now))
            Log::info(QStringLiteral("[SCREEN] token store unavailable: ") +
                      ScreenText::loggable(found.error().message, 200));
        // Without the store, a token of the old file stays in use.
        return legacyToken();
    }
    if (found.value()) {
        const QString stored = found.value()->trimmed();
        if (!stored.isEmpty()) return stored;
    }
    const auto legacy = legacyToken();
    if (!legacy) return std::nullopt;
    // Moved over only once the store has taken it and gives it back.
    if (secrets->store(service, {}, *legacy)) {
        const auto back = secrets->lookup(service, {});
        if (back && back.value() && back.value()->trimmed() == *legacy) {
            removeLegacyToken();
            Log::info(QStringLiteral("[SCREEN] pairing token moved from ") +
                      QString::fromLatin1(legacyTokenFile) +
                      QStringLiteral(" into the Secret Service"));
        }
    }
    // Returned whether or not the move succeeded. If it did not, the file is still there and the
    // next read tries again.
    return legacy;
}

// The three fields change under one lock. Raising the generation makes refreshToken() throw away a
// read that was requested before this change.
void ScreenService::rememberToken(const std::optional<QString>& value) {
    std::lock_guard guard(tokenLock);
    ++tokenGeneration;
    tokenKnown = true;
    cachedToken = value;
}

bool ScreenService::saveToken(const std::optional<QString>& newToken) {
    const QString service = QString::fromLatin1(tokenService);
    if (!newToken) {
        // Forgotten before the store is asked, so the service counts as unpaired even if the
        // removal fails or takes long. The return value speaks only for the store.
        rememberToken(std::nullopt);
        const auto removed = secrets->remove(service, {});
        if (!removed)
            Log::info(QStringLiteral("[SCREEN] token delete failed: ") +
                      ScreenText::loggable(removed.error().message, 200));
        // The old file has to go too, or the next readStoredToken() would find it and bring the
        // pairing back.
        removeLegacyToken();
        return bool(removed);
    }
    const auto stored = secrets->store(service, {}, *newToken);
    if (!stored) {
        Log::info(QStringLiteral("[SCREEN] token store failed: ") +
                  ScreenText::loggable(stored.error().message, 200));
        return false;
    }
    // The token counts as saved only when the store gives it back. Until then the cache and the
    // old file are left alone, so a failed save doesn't cost an earlier token.
    const auto back = secrets->lookup(service, {});
    if (!back || !back.value() || back.value()->trimmed() != newToken->trimmed()) {
        Log::info(
            QStringLiteral("[SCREEN] token store failed: the stored token did not read back"));
        return false;
    }
    removeLegacyToken();
    rememberToken(newToken->trimmed());
    return true;
}

void ScreenService::deleteToken() {
    // Forgotten at once; the store is told on its own queue.
    rememberToken(std::nullopt);
    secretQueue->async([self = weak()] {
        if (auto s = self.lock()) s->saveToken(std::nullopt);
    });
}

bool ScreenService::isPaired() const {
    return token().has_value();
}

// Tells "no pairing" apart from "the store has not answered yet", which isPaired() reports alike
// as false.
ScreenService::Pairing ScreenService::pairingState() const {
    std::lock_guard guard(tokenLock);
    if (cachedToken) return Pairing::paired;
    return tokenKnown ? Pairing::unpaired : Pairing::unknown;
}

// Before start() there is nothing to launch; start() makes its own read and comes back here if
// that finds a token.
void ScreenService::pairingFound() {
    if (!started) return;
    startDiscovery();
    sendLastReport();
    heartbeatTick();
}

// Repeats what the application last asked for, with the cover kept from then. The values are
// copied out so that ledgerLock is free again before sync() runs. An empty key means nothing has
// been asked for yet.
void ScreenService::sendLastReport() {
    QString key;
    bool playing = false;
    {
        std::lock_guard guard(ledgerLock);
        key = _desiredKey;
        playing = _desiredPlaying;
    }
    if (!key.isEmpty()) sync(key, playing, lastCoverImage, key);
}

// The first name that isn't blank wins: the user's setting, then the stored default, then the
// built-in one. A setting of spaces only counts as blank.
QString ScreenService::effectiveHost() const {
    const QString host = ScreenText::trimSpacesAndTabs(settings->screenHost());
    if (!host.isEmpty()) return host;
    const QString fallback = ScreenText::trimSpacesAndTabs(
        UserDefaults::standard().string(QString::fromLatin1(defaultHostKey)));
    return fallback.isEmpty() ? QString::fromLatin1(defaultHost) : fallback;
}

qint64 ScreenService::brightness() const {
    return settings->screenBrightness();
}

// Out-of-range values are pulled to the nearest end, so 3 is stored as 5 and 140 as 100. The push
// carries the play state from the ledger's pushed side, not the desired one, so changing the
// brightness doesn't announce a new play state.
void ScreenService::setBrightness(qint64 value) {
    const qint64 clamped = std::clamp<qint64>(value, 5, 100);
    settings->setScreenBrightness(clamped);
    std::optional<bool> confirmed;
    {
        std::lock_guard guard(ledgerLock);
        confirmed = _pushedPlaying;
    }
    pushState(confirmed, true);
}

std::optional<double> ScreenService::lastSeen() const {
    std::lock_guard guard(lock);
    return _lastSeen;
}

QString ScreenService::lastError() const {
    std::lock_guard guard(lock);
    return _lastError;
}

void ScreenService::markSeen() {
    {
        std::lock_guard guard(lock);
        _lastSeen = Clock::now();
        _lastError.clear();
    }
    // Called after the lock is released: a listener that reads lastSeen() or lastError() takes the
    // same mutex, which isn't recursive, and would otherwise block forever.
    if (statusChanged) statusChanged();
}

void ScreenService::setError(const QString& text) {
    {
        std::lock_guard guard(lock);
        _lastError = text;
    }
    if (statusChanged) statusChanged();
}

// Succeeds only for a 200 reply whose body is a JSON object. `paired` and `uptime` stay empty when
// missing or of the wrong type, so callers can tell "not said" from false or 0. A fractional
// uptime is cut, 12.9 to 12.
void ScreenService::getStatus(
    std::function<void(bool ok, std::optional<bool> paired, std::optional<qint64> uptime)>
        completion) {
    enqueueRequest(QStringLiteral("GET"), QStringLiteral("/status"), std::nullopt, std::nullopt,
                   [completion](int status, const std::optional<QByteArray>& body) {
                       const QJsonDocument doc =
                           body ? QJsonDocument::fromJson(*body) : QJsonDocument();
                       if (status != 200 || !doc.isObject()) {
                           completion(false, std::nullopt, std::nullopt);
                           return;
                       }
                       const QJsonObject object = doc.object();
                       std::optional<bool> paired;
                       std::optional<qint64> uptime;
                       const QJsonValue p = object.value(QStringLiteral("paired"));
                       if (p.isBool()) paired = p.toBool();
                       const QJsonValue u = object.value(QStringLiteral("uptime"));
                       // A number beyond the integers is as good as none.
                       if (u.isDouble() && std::abs(u.toDouble()) < 9.2e18)
                           uptime = qint64(u.toDouble());
                       completion(true, paired, uptime);
                   });
}

// The reply arrives on the transport's queue, while the fields handleTick() changes belong to the
// main queue, hence the hop.
void ScreenService::heartbeatTick() {
    if (!isPaired()) return;
    auto self = weak();
    getStatus([self](bool ok, std::optional<bool> paired, std::optional<qint64> uptime) {
        MainQueue::async([self, ok, paired, uptime] {
            if (auto s = self.lock()) s->handleTick(ok, paired, uptime);
        });
    });
}

// Judges one poll. An unreachable display is only remembered here; the resync follows on the first
// good reply, since the display may have lost its picture in between.
void ScreenService::handleTick(bool ok, std::optional<bool> paired, std::optional<qint64> uptime) {
    if (!ok) {
        screenWasUnreachable = true;
        setError(QStringLiteral("连不上屏幕（") + effectiveHost() + QStringLiteral("）"));
        return;
    }
    markSeen();
    std::optional<QString> reason;
    if (screenWasUnreachable) {
        screenWasUnreachable = false;
        reason = QStringLiteral("screen reappeared");
    }
    if (uptime) {
        // Uptime going backwards means a restart: 500 followed by 20 forces a resync, 500 followed
        // by 525 doesn't. This reason replaces "screen reappeared" when both hold. A reply without
        // an uptime keeps the last known value for the next comparison.
        if (lastScreenUptime && *uptime < *lastScreenUptime) {
            reason = QStringLiteral("screen rebooted (uptime %1 -> %2)")
                         .arg(*lastScreenUptime)
                         .arg(*uptime);
        }
        lastScreenUptime = uptime;
    }
    if (reason) {
        forceFullResync(*reason);
    } else {
        std::optional<bool> pushed;
        bool desired = false;
        {
            std::lock_guard guard(ledgerLock);
            pushed = _pushedPlaying;
            desired = _desiredPlaying;
        }
        // Without a resync, the play state is still compared, so a push that was never confirmed
        // or is out of date gets another try at each good beat.
        if (!pushed || *pushed != desired) flushDesiredState();
    }
    // Only an explicit false drops the pairing; a reply that leaves the field out keeps it. This
    // stays after markSeen(), which clears the last error and would wipe the message set here.
    if (paired && !*paired) {
        Log::info(QStringLiteral("[SCREEN] screen reports unpaired; clearing local token"));
        deleteToken();
        clearPushedLedger();
        setError(unpairedByScreenText);
    }
}

void ScreenService::displayDidSleep() {
    Log::info(QStringLiteral("[SCREEN] mac display slept; reporting d=0"));
    if (isPaired()) heartbeatTick();
}

// The poll is answered later, so the resync doesn't wait for its result.
void ScreenService::displayDidWake() {
    Log::info(QStringLiteral("[SCREEN] mac display woke; reporting d=1 + resync"));
    if (isPaired()) heartbeatTick();
    if (isPaired()) forceFullResync(QStringLiteral("display woke"));
}

// The ledger is cleared first, so that the repeated report isn't measured against what was pushed
// before.
void ScreenService::forceFullResync(const QString& reason) {
    Log::info(QStringLiteral("[SCREEN] forcing full resync (") + reason + u')');
    clearPushedLedger();
    sendLastReport();
}

void ScreenService::pair(const QString& code,
                         std::function<void(bool ok, const QString& message)> completion) {
    const QString trimmed = ScreenText::trimSpacesAndTabs(code);
    if (graphemeCount(trimmed) != 4) {
        completion(false, pairNeedsFourText);
        return;
    }
    // An unpaired start leaves discovery off, so it has to begin here for the display to be found.
    startDiscovery();
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("code"), trimmed}})
                                .toJson(QJsonDocument::Compact);
    Log::info(QStringLiteral("[SCREEN] pairing with ") + ScreenText::loggable(effectiveHost()));
    auto self = weak();
    enqueueRequest(
        QStringLiteral("POST"), QStringLiteral("/pair"), QStringLiteral("application/json"), body,
        [self, completion](int status, const std::optional<QByteArray>& reply) {
            auto s = self.lock();
            if (!s) return;
            const QJsonObject object =
                reply ? QJsonDocument::fromJson(*reply).object() : QJsonObject();
            const QJsonValue token = object.value(QStringLiteral("token"));
            if (status == 200 && token.isString() && !token.toString().isEmpty()) {
                // A token that could not travel as it is would change what the requests say.
                if (!isUsableToken(token.toString())) {
                    Log::info(QStringLiteral(
                        "[SCREEN] pairing reply carried a token that is not printable ASCII"));
                    completion(false, QStringLiteral("配对失败（HTTP 200）"));
                    return;
                }
                // Saved before success is reported, so the user isn't told of a pairing that the
                // next start couldn't find again.
                if (!s->saveToken(token.toString())) {
                    completion(false, tokenNotSavedText);
                    return;
                }
                s->markSeen();
                // What was pushed under an earlier pairing says nothing about what the display
                // shows now.
                s->clearPushedLedger();
                Log::info(QStringLiteral("[SCREEN] paired ok with ") +
                          ScreenText::loggable(s->effectiveHost()));
                completion(true, pairedText);
            } else if (status == 0) {
                completion(false, noAnswerText);
            } else if (status == 403) {
                completion(false, wrongCodeText);
            } else {
                completion(false, QStringLiteral("配对失败（HTTP %1）").arg(status));
            }
        });
}

// The token is forgotten first, so isPaired() is already false during the remaining steps and a
// token read still under way can't restore it. The empty error text removes any old message from
// the status.
void ScreenService::unpair() {
    deleteToken();
    clearPushedLedger();
    stopDiscovery();
    setError({});
    Log::info(QStringLiteral("[SCREEN] unpaired locally"));
}
