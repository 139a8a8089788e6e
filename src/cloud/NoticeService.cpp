/*
 * Holds up to two notices, one from the cloud and one about an update, and shows the cloud one
 * first. Fetches, update checks and dismissals change them and call onChanged when the display is
 * affected. The user defaults keep the read time, the check time and the dismissed version between
 * launches. Replies move to the main queue before they touch any state, so there is no lock.
 */
#include "cloud/NoticeService.h"

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "base/UserDefaults.h"
#include "core/Text.h"

namespace {

std::optional<QString> textOf(const std::optional<Notice>& notice) {
    if (!notice) return std::nullopt;
    return notice->text;
}

} // namespace

std::shared_ptr<NoticeService> NoticeService::create(CloudService cloud) {
    return std::shared_ptr<NoticeService>(new NoticeService(std::move(cloud)));
}

NoticeService::NoticeService(CloudService cloud)
    : d(UserDefaults::standard()), cloud_(std::move(cloud)) {
    // A fresh installation shows only notices published after its first start.
    const QString readTs = QLatin1String(readTsKey);
    if (!d.hasStoredValue(readTs)) d.setDouble(readTs, Clock::now());
}

std::optional<Notice> NoticeService::current() const {
    return cloudNotice ? cloudNotice : updateNotice;
}

bool NoticeService::showingUpdate() const {
    return !cloudNotice && updateNotice;
}

void NoticeService::refresh() {
    if (fetching) return;
    fetching = true;
    d.setDouble(QLatin1String(lastCheckTsKey), Clock::now());
    // Held weakly, so a pending fetch does not keep the service alive; a reply that comes after
    // its end is dropped.
    cloud_.fetchNotice([weak = weak_from_this()](const CloudResult<Notice>& result) {
        MainQueue::async([weak, result] {
            if (auto self = weak.lock()) self->fetched(result);
        });
    });
}

void NoticeService::fetched(const CloudResult<Notice>& result) {
    // Cleared on failure too, or no later refresh would start. A failed fetch leaves the notice on
    // display alone.
    fetching = false;
    if (!result) {
        // Stamped back so the daily check comes round again an hour from now.
        d.setDouble(QLatin1String(lastCheckTsKey), Clock::now() - failureBackdate);
        return;
    }
    const Notice& notice = result.value();
    // The time must be strictly later than the read time, so a notice just dismissed is refused
    // when the same one is fetched again.
    const bool acceptable = !Text::trimmedWhitespaceAndNewlines(notice.text).isEmpty() &&
                            notice.ts > d.doubleValue(QLatin1String(readTsKey));
    if (acceptable) {
        const bool changed =
            !cloudNotice || cloudNotice->ts != notice.ts || cloudNotice->text != notice.text;
        // A changed link alone is taken over without a word.
        cloudNotice = notice;
        if (changed && onChanged) onChanged();
    } else if (cloudNotice) {
        // A blank or already read reply takes down the held notice, and an update notice behind it
        // comes into view.
        cloudNotice.reset();
        if (onChanged) onChanged();
    }
}

void NoticeService::refreshIfStale() {
    if (Clock::now() - d.doubleValue(QLatin1String(lastCheckTsKey)) >= staleSeconds) refresh();
}

// Closes only the notice on display: dismissing a cloud notice uncovers a waiting update notice,
// which needs a second call.
void NoticeService::dismissCurrent() {
    if (cloudNotice) {
        d.setDouble(QLatin1String(readTsKey), cloudNotice->ts);
        cloudNotice.reset();
    } else if (updateNotice) {
        d.setString(QLatin1String(dismissedVersionKey), updateNoticeVersion);
        updateNotice.reset();
        updateNoticeVersion.clear();
    } else {
        return;
    }
    if (onChanged) onChanged();
}

void NoticeService::syncUpdateNotice(const std::optional<AppUpdate>& manifest) {
    // Taken before the change and compared at the end, so an update notice that changes behind a
    // cloud notice makes no call.
    const std::optional<QString> before = textOf(current());
    // A version never dismissed differs from every version, the empty one too.
    const QString dismissed = d.string(QLatin1String(dismissedVersionKey));
    // Dismissal holds for one version: after 2.0 is dismissed, a major 2.1 is shown again.
    const bool wanted = manifest && manifest->level == u"major" &&
                        (dismissed.isNull() || manifest->version != dismissed);
    if (wanted) {
        QString text = QStringLiteral("新版本 ") + manifest->version;
        if (!manifest->note.isEmpty()) text += QStringLiteral("：") + manifest->note;
        if (updateNoticeVersion != manifest->version || !updateNotice ||
            updateNotice->text != text) {
            updateNotice = Notice{text, QString(), 0};
            updateNoticeVersion = manifest->version;
        }
    } else {
        updateNotice.reset();
        updateNoticeVersion.clear();
    }
    if (textOf(current()) != before && onChanged) onChanged();
}
