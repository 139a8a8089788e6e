/*
 * Keeps the display in step with the wanted key, play state and cover by comparing them with what
 * was last sent. sync stores the wish and passes it, at once or after a settle hold, to
 * pushDesired, which uploads a changed cover or else sees to the play state. An upload ends in
 * coverSent, which flushes the play state, so a new cover arrives before the playing state that
 * goes with it. Decisions and timers run on the main queue; the underscore fields are guarded by
 * ledgerLock, because replies to pushState change some of them from the service's queue.
 */
#include "screen/ScreenService.h"

#include "screen/ScreenText.h"

#include "base/Clock.h"
#include "core/Log.h"

#include <QJsonDocument>
#include <QStringDecoder>

#include <algorithm>

namespace {
void cancel(WorkItemPtr& item) {
    if (item) item->cancel();
    item.reset();
}
} // namespace

void ScreenService::sync(const QString& key, bool playing, const std::optional<QImage>& cover,
                         const QString& coverKey) {
    const Pairing pairing = pairingState();
    if (pairing == Pairing::unpaired) return;
    // A cover that belongs to another key counts as missing, so a late image is not sent under the
    // new key.
    const std::optional<QImage> usable = coverKey == key ? cover : std::nullopt;
    {
        std::lock_guard guard(ledgerLock);
        _desiredKey = key;
        _desiredPlaying = playing;
    }
    {
        std::lock_guard guard(ledgerLock);
        _desiredCoverMissing = !usable.has_value();
    }
    const QString fp = coverFingerprint(key, usable);
    lastCoverImage = usable;
    lastCoverFP = fp;
    // The keyring has not answered yet: what the display should show is kept, and sent once it
    // has said that the display is paired.
    if (pairing == Pairing::unknown) return;
    if (playing) {
        // While a hold runs, a repeat with the same key just updates the stored wish, which the
        // timer reads when it ends. Another key starts the hold afresh, so a quick skip through
        // tracks does not push each of them.
        if (settleHoldKey) {
            if (*settleHoldKey != key) startSettleHold(key);
            return;
        }
        std::optional<bool> pushed;
        {
            std::lock_guard guard(ledgerLock);
            pushed = _pushedPlaying;
        }
        if (!pushed || !*pushed) {
            startSettleHold(key);
            return;
        }
    } else if (settleHoldKey) {
        // Pausing during the hold drops it, so the short burst of playing is not reported.
        settleHoldKey.reset();
        cancel(settleHoldWork);
    }
    pushDesired(key, playing, usable, fp);
}

void ScreenService::startSettleHold(const QString& key) {
    settleHoldKey = key;
    cancel(settleHoldWork);
    Log::info(QStringLiteral("[SCREEN] 开播第一拍扣留坐实（") + key + QStringLiteral("）"));
    if (onSettleHoldStarted) onSettleHoldStarted(key);
    auto self = weak();
    settleHoldWork = MainQueue::after(settleHoldDelay, [self] {
        auto s = self.lock();
        if (!s || !s->settleHoldKey) return;
        // The hold ends before the push, because flushDesiredState, which pushDesired can reach,
        // returns while settleHoldRuns() is true.
        s->settleHoldKey.reset();
        s->settleHoldWork.reset();
        QString key;
        bool playing = false;
        {
            std::lock_guard guard(s->ledgerLock);
            key = s->_desiredKey;
            playing = s->_desiredPlaying;
        }
        Log::info(QStringLiteral("[SCREEN] 坐实到期，按当前期望推送（") + key +
                  QStringLiteral("）"));
        s->pushDesired(key, playing, s->lastCoverImage, s->lastCoverFP);
    });
}

void ScreenService::pushDesired(const QString& key, bool playing,
                                const std::optional<QImage>& cover, const QString& fp) {
    QString pushedFP;
    QString launchedFP;
    {
        std::lock_guard guard(ledgerLock);
        pushedFP = _pushedCoverFingerprint;
        launchedFP = _launchedCoverFingerprint;
    }
    // A cover is new when its fingerprint is neither on the display nor on its way there. With an
    // empty key no cover is sent.
    const bool coverChanged = !key.isEmpty() && fp != pushedFP && fp != launchedFP;
    std::optional<bool> pushedPlaying;
    QString pushedKey;
    {
        std::lock_guard guard(ledgerLock);
        pushedPlaying = _pushedPlaying;
        pushedKey = _pushedKey;
    }
    const bool sameKey = key == pushedKey;
    const bool samePlaying = pushedPlaying && *pushedPlaying == playing;

    bool handedOver = false;
    if (coverChanged) {
        // Covers for the same key are spaced by coverGap, so an image that changes several times
        // in a row goes out again later, not each time. A new key skips the wait, as the picture
        // on the display belongs to another one.
        if (Clock::monotonic() - lastCoverPushAt < coverGap && sameKey) {
            scheduleCoverRepush();
        } else if (coverEncodeFailFP == fp && coverEncodeFailStreak > encodeAttempts - 1) {
            // Given up on this fingerprint.
        } else if (cover) {
            if (auto data = downscaledJPEG(*cover, coverMaxEdge)) {
                {
                    std::lock_guard guard(ledgerLock);
                    _launchedCoverFingerprint = fp;
                }
                lastCoverPushAt = Clock::monotonic();
                coverEncodeFailFP.clear();
                coverEncodeFailStreak = 0;
                cancel(coverRepushWork);
                bool send = false;
                {
                    std::lock_guard guard(ledgerLock);
                    if (_coverPushInFlight) {
                        // One upload runs at a time, and the waiting place holds a single cover
                        // that a newer one overwrites: with A uploading, B and then C leave C to
                        // follow A.
                        _pendingCover = PendingCover{key, fp, *data};
                    } else {
                        _coverPushInFlight = true;
                        send = true;
                    }
                }
                if (send) sendCover(*data, key, fp, 0);
                handedOver = true;
            } else {
                if (coverEncodeFailFP == fp) {
                    ++coverEncodeFailStreak;
                } else {
                    coverEncodeFailFP = fp;
                    coverEncodeFailStreak = 1;
                }
                // The streak counts failures of one fingerprint. If encodeAttempts is 3, the first
                // and second failure schedule another try and the third stops; a different
                // fingerprint that fails starts again at 1.
                if (coverEncodeFailStreak <= encodeAttempts - 1) {
                    Log::info(QStringLiteral("[SCREEN] 封面编码失败，排补推（") + key +
                              QStringLiteral("，第 %1 次）").arg(coverEncodeFailStreak));
                    scheduleCoverRepush();
                } else {
                    Log::info(QStringLiteral("[SCREEN] 封面编码连续失败 %1 次，停止补推（")
                                  .arg(coverEncodeFailStreak) +
                              key + QStringLiteral("）"));
                }
            }
        }
    }
    if (cover) cancel(stateHoldWork);
    if (!handedOver) {
        if (samePlaying && sameKey) {
            // The display shows this already.
        } else if (sameKey || !playing || cover) {
            flushDesiredState();
        } else {
            // A new album whose cover is not known yet: the display keeps the old one a little.
            cancel(stateHoldWork);
            auto self = weak();
            stateHoldWork = MainQueue::after(noCoverStateHold, [self] {
                if (auto s = self.lock()) s->flushDesiredState();
            });
        }
    }
    std::lock_guard guard(ledgerLock);
    // Recorded even when no request went out: the next call uses it to tell a new key from a
    // repeat. Written any earlier, it would make sameKey true for every key.
    _pushedKey = key;
}

// Reports a play state the display does not have yet, or returns when something still holds it
// back. Unset optionals equal neither true nor false in these comparisons, so an unknown state is
// reported too.
void ScreenService::flushDesiredState() {
    if (settleHoldRuns()) return;
    bool desired = false;
    {
        std::lock_guard guard(ledgerLock);
        desired = _desiredPlaying;
    }
    std::optional<bool> pushed;
    {
        std::lock_guard guard(ledgerLock);
        pushed = _pushedPlaying;
    }
    if (desired) {
        cancel(pauseStateWork);
        if (pushed == true) return;
        bool coverMissing = true;
        QString pushedFP;
        {
            std::lock_guard guard(ledgerLock);
            coverMissing = _desiredCoverMissing;
        }
        {
            std::lock_guard guard(ledgerLock);
            pushedFP = _pushedCoverFingerprint;
        }
        // The cover is not on the display yet: the upload's end, or the heartbeat, flushes again.
        if (!coverMissing && pushedFP != lastCoverFP) return;
        {
            std::lock_guard guard(ledgerLock);
            if (_coverPushInFlight || _pendingCover) return;
        }
        std::optional<bool> sent;
        {
            std::lock_guard guard(ledgerLock);
            sent = _sentPlaying;
        }
        if (sent == true) return;
        pushState(true, false);
        return;
    }
    if (pushed == false) return;
    // A pause waits for pauseReportDelay, and each flush restarts that wait. The wish is read
    // again at the end, so a resume in the meantime means that no pause is reported.
    cancel(pauseStateWork);
    auto self = weak();
    pauseStateWork = MainQueue::after(pauseReportDelay, [self] {
        auto s = self.lock();
        if (!s) return;
        bool desiredNow = false;
        std::optional<bool> pushedNow;
        std::optional<bool> sentNow;
        {
            std::lock_guard guard(s->ledgerLock);
            desiredNow = s->_desiredPlaying;
            pushedNow = s->_pushedPlaying;
            sentNow = s->_sentPlaying;
        }
        if (!desiredNow && pushedNow != false && sentNow != false) s->pushState(false, false);
    });
}

// Without playing, the body carries the brightness alone. force changes nothing in the sending: it
// makes a failure show up in the log.
void ScreenService::pushState(std::optional<bool> playing, bool force) {
    if (!isPaired()) return;
    if (playing) {
        std::lock_guard guard(ledgerLock);
        _sentPlaying = playing;
    }
    QJsonObject body{{QStringLiteral("brightness"), settings->screenBrightness()}};
    if (playing) body.insert(QStringLiteral("playing"), *playing);
    auto self = weak();
    postJSON(QStringLiteral("/state"), body,
             [self, playing, force](bool ok, const std::optional<QJsonObject>&) {
                 auto s = self.lock();
                 if (!s) return;
                 if (playing) {
                     std::lock_guard guard(s->ledgerLock);
                     // A reply counts if its state is still the latest one sent. If playing and
                     // then paused go out before the first answer, that answer finds false here
                     // and leaves the ledger alone. A failed reply clears the mark without
                     // recording the state, so a later flush can send it again.
                     if (s->_sentPlaying == playing) {
                         s->_sentPlaying.reset();
                         if (ok) s->_pushedPlaying = playing;
                     }
                 }
                 if (ok) {
                     s->markSeen();
                 } else if (force) {
                     Log::info(QStringLiteral("[SCREEN] push state failed"));
                 }
             });
}

void ScreenService::postJSON(
    const QString& path, const QJsonObject& body,
    std::function<void(bool ok, std::optional<QJsonObject> reply)> completion) {
    enqueueRequest(QStringLiteral("POST"), path, QStringLiteral("application/json"),
                   QJsonDocument(body).toJson(QJsonDocument::Compact),
                   [completion](int status, const std::optional<QByteArray>& reply) {
                       std::optional<QJsonObject> object;
                       if (reply) {
                           const QJsonDocument doc = QJsonDocument::fromJson(*reply);
                           if (doc.isObject()) object = doc.object();
                       }
                       // Status 200 alone decides ok, so the completion can get ok together with
                       // an empty object when the reply is not a JSON object.
                       completion(status == 200, object);
                   });
}

void ScreenService::sendCover(const QByteArray& data, const QString& key, const QString& fp,
                              int retryAttempt) {
    auto self = weak();
    enqueueRequest(
        QStringLiteral("POST"), QStringLiteral("/cover"),
        QStringLiteral("multipart/form-data; boundary=") + QString::fromLatin1(coverBoundary),
        multipartBody(data),
        [self, data, key, fp, retryAttempt](int status, const std::optional<QByteArray>& body) {
            // The ledger's decisions are taken on the main queue.
            MainQueue::async([self, status, body, data, key, fp, retryAttempt] {
                if (auto s = self.lock()) s->coverSent(status, body, data, key, fp, retryAttempt);
            });
        });
}

void ScreenService::coverSent(int status, const std::optional<QByteArray>& body,
                              const QByteArray& data, const QString& key, const QString& fp,
                              int retryAttempt) {
    std::optional<PendingCover> next;
    {
        // The waiting cover is taken and the in-flight mark kept under one lock; if the mark were
        // dropped in between, another upload could start beside the next one.
        std::lock_guard guard(ledgerLock);
        if (_pendingCover) {
            next = std::move(_pendingCover);
            // Moving from an optional leaves it holding a value, so without the reset the emptied
            // cover would be taken for a waiting one.
            _pendingCover.reset();
        } else {
            _coverPushInFlight = false;
        }
    }
    if (status == 200) {
        markSeen();
        {
            std::lock_guard guard(ledgerLock);
            _pushedCoverFingerprint = fp;
        }
        {
            std::lock_guard guard(ledgerLock);
            // A cover launched later has put its own fingerprint here, and that one must stay.
            if (_launchedCoverFingerprint == fp) _launchedCoverFingerprint.clear();
        }
        Log::info(QStringLiteral("[SCREEN] cover pushed (%1 bytes)").arg(data.size()));
    } else {
        QString text;
        if (body) {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            text = decoder(*body);
            if (decoder.hasError()) text.clear();
        }
        Log::info(QStringLiteral("[SCREEN] cover push failed HTTP %1 ").arg(status) +
                  ScreenText::loggable(text, 200));
        setError(QStringLiteral("封面推送失败（HTTP %1）").arg(status));
        {
            std::lock_guard guard(ledgerLock);
            if (_launchedCoverFingerprint == fp) _launchedCoverFingerprint.clear();
        }
        // The first upload is attempt 0, so with coverRetries at 2 a failing cover is sent three
        // times at most.
        if (retryAttempt < coverRetries) replaceRetry(fp, key, data, retryAttempt + 1);
    }
    if (next) {
        sendCover(next->data, next->key, next->fp, 0);
        // The play state is left to the end of this next upload; flushing now would stop at the
        // in-flight mark anyway.
        return;
    }
    QString desiredKey;
    {
        std::lock_guard guard(ledgerLock);
        desiredKey = _desiredKey;
    }
    // Recording the fingerprint has to come before this: flushDesiredState holds back playing
    // until the pushed fingerprint equals lastCoverFP.
    if (desiredKey == key) flushDesiredState();
}

void ScreenService::replaceRetry(const QString& fp, const QString& key, const QByteArray& data,
                                 int attempt) {
    cancel(coverRetryWork);
    auto self = weak();
    coverRetryWork = MainQueue::after(coverRetryDelay, [self, fp, key, data, attempt] {
        if (auto s = self.lock()) s->scheduleCoverRetry(fp, key, data, attempt);
    });
}

void ScreenService::scheduleCoverRetry(const QString& fp, const QString& key,
                                       const QByteArray& data, int attempt) {
    QString desiredKey;
    QString pushedFP;
    QString launchedFP;
    bool inFlight = false;
    {
        std::lock_guard guard(ledgerLock);
        desiredKey = _desiredKey;
    }
    {
        std::lock_guard guard(ledgerLock);
        pushedFP = _pushedCoverFingerprint;
        launchedFP = _launchedCoverFingerprint;
    }
    // The retry is dropped when the key or the cover has moved on, or when the same picture has
    // since arrived or been launched another way.
    if (desiredKey != key || lastCoverFP != fp || pushedFP == fp || launchedFP == fp) return;
    {
        std::lock_guard guard(ledgerLock);
        inFlight = _coverPushInFlight;
    }
    if (inFlight) {
        // Waits for another coverRetryDelay under the same number, so standing behind a different
        // upload does not use up an attempt.
        replaceRetry(fp, key, data, attempt);
        return;
    }
    {
        std::lock_guard guard(ledgerLock);
        _launchedCoverFingerprint = fp;
    }
    lastCoverPushAt = Clock::monotonic();
    Log::info(QStringLiteral("[SCREEN] cover retry %1/%2 for ").arg(attempt).arg(coverRetries) +
              key);
    bool send = false;
    {
        std::lock_guard guard(ledgerLock);
        if (_coverPushInFlight) {
            _pendingCover = PendingCover{key, fp, data};
        } else {
            _coverPushInFlight = true;
            send = true;
        }
    }
    if (send) sendCover(data, key, fp, attempt);
}

void ScreenService::scheduleCoverRepush() {
    cancel(coverRepushWork);
    // Aims at coverRepushTarget after the last push, but waits at least 1. With a target of 6 and
    // 2 already gone the delay is 4; with 9 gone it is 1.
    const double delay = std::max(1.0, coverRepushTarget - (Clock::monotonic() - lastCoverPushAt));
    auto self = weak();
    coverRepushWork = MainQueue::after(delay, [self] {
        auto s = self.lock();
        if (!s) return;
        s->coverRepushWork.reset();
        if (s->settleHoldRuns()) return;
        QString key;
        bool playing = false;
        {
            std::lock_guard guard(s->ledgerLock);
            key = s->_desiredKey;
            playing = s->_desiredPlaying;
        }
        s->pushDesired(key, playing, s->lastCoverImage, s->lastCoverFP);
    });
}

// Forgets what the display was sent but keeps the wish, so a later push starts from nothing.
// _coverPushInFlight stays as it is: a running upload still ends in coverSent, and clearing the
// mark here would let a second one start beside it.
void ScreenService::clearPushedLedger() {
    std::lock_guard guard(ledgerLock);
    _pushedKey.clear();
    _pushedPlaying.reset();
    _pushedCoverFingerprint.clear();
    _launchedCoverFingerprint.clear();
    _sentPlaying.reset();
    _pendingCover.reset();
}
