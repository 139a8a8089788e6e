#include "cloud/IntroService.h"

#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/Text.h"

#include <QStringList>
#include <QTextBoundaryFinder>

IntroService& IntroService::shared() {
    static auto* instance = new std::shared_ptr<IntroService>(
        create([](const QString& artist, const QString& album, const QString& year, bool trusted,
                  CloudService::IntroPartial onPartial, CloudService::IntroCompletion completion) {
            CloudService::shared().fetchIntroStreaming(artist, album, year, trusted,
                                                       std::move(onPartial), std::move(completion));
        }));
    return **instance;
}

std::shared_ptr<IntroService> IntroService::create(Fetch fetch) {
    return std::shared_ptr<IntroService>(new IntroService(
        std::move(fetch), AppPaths::supportDir() + u'/' + QLatin1String(fileName)));
}

IntroService::IntroService(Fetch fetch, QString path)
    : fetch_(std::move(fetch)), path_(std::move(path)), queue_(QStringLiteral("murvale.intro")) {}

IntroService::~IntroService() = default;

void IntroService::intro(const QString&, const QString&, const QString&, bool, PartialHandler,
                         Completion completion) {
    if (!completion) return;
    queue_.async([completion] { completion(QString()); });
}

std::optional<QString> IntroService::source(const QString&) {
    return std::nullopt;
}

void IntroService::clearCacheAsync(std::function<void()> completion) {
    queue_.async([completion = std::move(completion)] {
        if (completion) completion();
    });
}

void IntroService::clearCache() {}

void IntroService::clearCacheAndWait() {}

void IntroService::waitUntilIdle() {
    queue_.drain();
}

void IntroService::setCanonicalKeySource(CanonicalKeySource source) {
    std::lock_guard lock(keySourceMutex_);
    canonicalKeySource_ = std::move(source);
}

QString IntroService::cacheKey(const QString& artist, const QString& album, const QString& year) {
    CanonicalKeySource source;
    {
        std::lock_guard lock(keySourceMutex_);
        source = canonicalKeySource_;
    }
    if (source) {
        if (const auto key = source(artist, album, year)) return *key;
    }
    return albumKey(artist, album);
}

QString IntroService::normalizeParagraphs(const QString& text) {
    QStringList kept;
    for (const QString& line : text.split(u'\n')) {
        const QString trimmed = Text::trimmedSpacesAndTabs(line);
        if (!trimmed.isEmpty()) kept.append(trimmed);
    }
    return kept.join(u'\n');
}

QString IntroService::trimToParagraphs(const QString& text, qsizetype) {
    return text;
}

bool IntroService::endsWithSentence(const QString&) {
    return false;
}

qsizetype IntroService::characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}
