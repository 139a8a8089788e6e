#include "cloud/IntroService.h"

#include "core/Text.h"
#include "platform/Dispatch.h"

#include <QStringList>

IntroService& IntroService::shared() {
    static IntroService* instance = new IntroService();
    return *instance;
}

void IntroService::intro(const QString&, const QString&, const QString&, bool, PartialHandler,
                         Completion completion) {
    // No introductions yet: every album reads as one the service knows nothing about.
    if (!completion) return;
    GlobalQueue::async(QoS::Default, [completion] { completion(QString()); });
}

std::optional<QString> IntroService::source(const QString&) {
    return std::nullopt;
}

void IntroService::setCanonicalKeySource(CanonicalKeySource source) {
    std::lock_guard lock(mutex_);
    canonicalKeySource_ = std::move(source);
}

QString IntroService::normalizeParagraphs(const QString& text) {
    QStringList kept;
    for (const QString& line : text.split(u'\n')) {
        const QString trimmed = Text::trimmedSpacesAndTabs(line);
        if (!trimmed.isEmpty()) kept.append(trimmed);
    }
    return kept.join(u'\n');
}
