/*
 * Decides which artist an album is filed under by comparing the leading name tokens of its tracks.
 * resolvedArtist loads the JSON memory on first use, cuts the artist text into tokens and matches
 * them against the prefix stored for that player and album: a full match returns the stored name,
 * a partial one shortens the prefix, none turns the album into a compilation. Changes go to a
 * shared writer queue. Loading also converts files of other versions, so it has to come before any
 * lookup.
 */
#include "app/CompilationMemory.h"

#include "base/AtomicFile.h"
#include "base/JsonFields.h"
#include "base/JsonFile.h"
#include "base/StoreWriter.h"
#include "core/AppPaths.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "core/Text.h"

#include <QJsonArray>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

enum class CharClass { ideographic, alphanumeric, separator };

CharClass classOf(char32_t c) {
    // The katakana middle dot, U+30FB, lies inside the kana range but is left out, so it ends up a
    // separator and splits the names on either side of it.
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
        (c >= 0x3040 && c <= 0x30FF && c != 0x30FB) || (c >= 0xAC00 && c <= 0xD7AF) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF)) {
        return CharClass::ideographic;
    }
    if ((c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) ||
        (c >= 0xC0 && c <= 0x24F) || (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
        (c >= 0xFF41 && c <= 0xFF5A)) {
        return CharClass::alphanumeric;
    }
    return CharClass::separator;
}

// Reads a surrogate pair as one code point, so ideographs beyond U+FFFF reach their range in
// classOf. An unpaired surrogate comes back as it is and counts as a separator.
char32_t firstScalar(const QString& text, qsizetype at) {
    const QChar c = text.at(at);
    if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(at + 1));
    return c.unicode();
}

// The strings of an array made of strings only.
std::optional<QStringList> stringArray(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    QStringList strings;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString()) return std::nullopt;
        strings.append(item.toString());
    }
    return strings;
}

// An object whose every value is an array of strings.
std::optional<QHash<QString, QStringList>> stringArrays(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    QHash<QString, QStringList> result;
    for (auto it = object.begin(); it != object.end(); ++it) {
        auto strings = stringArray(it.value());
        if (!strings) return std::nullopt;
        result.insert(it.key(), *strings);
    }
    return result;
}

std::optional<qint64> wholeNumber(const QJsonValue& value) {
    const auto number = JsonFields::integer(value);
    if (!number || double(*number) != value.toDouble()) return std::nullopt;
    return number;
}

// Never destroyed: a save made while the program ends still finds it.
StoreWriter& writer() {
    static auto* queue = new StoreWriter(
        QStringLiteral("合辑记忆"), QStringLiteral("murvale.compilations"),
        [](const QString& path, const QByteArray& bytes) { return AtomicFile::write(path, bytes); },
        &Log::info);
    return *queue;
}

} // namespace

bool CompilationMemory::flushCompilationMemory(double seconds) {
    return writer().flush(seconds);
}

QString CompilationMemory::filePath() {
    return AppPaths::supportDir() + QStringLiteral("/compilation-memory.json");
}

// The artist is not part of the key: tracks by different artists have to meet under one key for
// their names to be compared.
QString CompilationMemory::playerAlbumKey(const TrackInfo& track) {
    return track.bundleId + u'|' + ITunesService::normalize(track.album);
}

// Splits at separators and also where the script class changes: "AB周 C" gives runs ending at 2, 3
// and 5. The ends count UTF-16 units of the original text, not of the normalised form, so
// resolvedArtist can cut a display name with them. Runs that normalise to nothing are dropped.
QList<CompilationMemory::Token> CompilationMemory::tokens(const QString& artist) {
    QList<Token> result;
    qsizetype runStart = -1;
    qsizetype runEnd = 0;
    CharClass runClass = CharClass::separator;
    auto endRun = [&] {
        if (runStart < 0) return;
        const QString normal = ITunesService::normalize(artist.mid(runStart, runEnd - runStart));
        if (!normal.isEmpty()) result.append(Token{normal, runEnd});
        runStart = -1;
    };

    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, artist);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end <= start) continue;
        // The first code point decides for the whole grapheme, so a combining mark stays with its
        // letter instead of ending the run.
        const CharClass cls = classOf(firstScalar(artist, start));
        if (cls == CharClass::separator) {
            endRun();
        } else {
            if (runStart >= 0 && cls != runClass) endRun();
            if (runStart < 0) {
                runStart = start;
                runClass = cls;
            }
            runEnd = end;
        }
        start = end;
    }
    endRun();
    return result;
}

QString CompilationMemory::resolvedArtist(const TrackInfo& track) {
    if (!Text::trimmedWhitespaceAndNewlines(track.albumArtist).isEmpty())
        return track.effectiveArtist();

    loadCompilationMemoryIfNeeded();
    const QString key = playerAlbumKey(track);
    if (compilationKeys.contains(key)) return variousArtists;

    const QString artist = Text::trimmedWhitespaceAndNewlines(track.artist);
    // Names that give nothing to compare leave early, so they neither start a prefix nor make the
    // album a compilation.
    if (artist.isEmpty() || TrackInfo::isCompilationArtist(track.artist) ||
        ITunesService::normalize(artist).isEmpty()) {
        return artist;
    }
    const QList<Token> found = tokens(artist);
    if (found.isEmpty()) return artist;

    const auto state = albumPrefixStates.constFind(key);
    // Loading checks only that a state is an array of strings, so its length is checked here; a
    // state of another length is replaced as if this were the first track.
    if (state == albumPrefixStates.constEnd() || state->size() != 2) {
        QStringList normals;
        for (const Token& token : found)
            normals.append(token.normal);
        albumPrefixStates.insert(key, {normals.join(QChar(tokenSeparator)), artist});
        saveCompilationMemory();
        return artist;
    }

    const QStringList remembered = state->at(0).split(QChar(tokenSeparator), Qt::SkipEmptyParts);
    qsizetype matched = 0;
    if (!remembered.isEmpty()) {
        while (matched < remembered.size() && matched < found.size() &&
               remembered[matched] == found[matched].normal) {
            ++matched;
        }
        // Extra names after the prefix do not matter: with "A" remembered, "A B" is filed under
        // the stored display of "A", and nothing is saved.
        if (matched == remembered.size()) return state->at(1);
    }
    if (matched == 0) {
        compilationKeys.insert(key);
        saveCompilationMemory();
        Log::info(QStringLiteral("合辑识别：《") + track.album +
                  QStringLiteral("》新到艺术家与已有结果开头名字完全不同，按群星处理"));
        return variousArtists;
    }

    // The prefix only ever gets shorter. With tokens A and B remembered and "A C" arriving, one
    // token matches, the text is cut at the end of A, and "A" becomes both the state and the
    // answer.
    const QString display = Text::trimmedWhitespaceAndNewlines(artist.left(found[matched - 1].end));
    albumPrefixStates.insert(
        key, {QStringList(remembered.mid(0, matched)).join(QChar(tokenSeparator)), display});
    saveCompilationMemory();
    return display;
}

void CompilationMemory::loadCompilationMemoryIfNeeded() {
    if (compilationMemoryLoaded) return;
    compilationMemoryLoaded = true;

    const auto loaded = JsonFile(filePath()).load();
    if (!loaded) return;
    const QJsonObject& root = loaded.value();

    if (const auto keys = stringArray(root.value(QStringLiteral("compilations")))) {
        compilationKeys = QSet<QString>(keys->begin(), keys->end());
    }
    const auto fileVersion = wholeNumber(root.value(QStringLiteral("version")));
    if (fileVersion == version) {
        if (const auto states = stringArrays(root.value(QStringLiteral("states")))) {
            albumPrefixStates = *states;
        }
        return;
    }
    // A version other than 1 and the current one keeps its compilations but loses its states. A
    // file without a usable version goes on to the sightings repair, as version 1 does. The save
    // writes the current version, so the conversion is not repeated.
    if (fileVersion && *fileVersion != 1) {
        albumPrefixStates.clear();
        saveCompilationMemory();
        return;
    }
    if (const auto sightings = root.value(QStringLiteral("sightings")); sightings.isObject()) {
        repairSightings(sightings.toObject());
    }
    albumPrefixStates.clear();
    saveCompilationMemory();
}

void CompilationMemory::repairSightings(const QJsonObject& object) {
    const auto sightings = stringArrays(object);
    if (!sightings) return;
    // The loop runs over a copy because it removes entries from the set itself.
    const QSet<QString> keys = compilationKeys;
    for (const QString& key : keys) {
        const auto seen = sightings->constFind(key);
        if (seen == sightings->constEnd()) continue;
        const bool duet = std::any_of(seen->begin(), seen->end(), [&](const QString& longer) {
            return std::any_of(seen->begin(), seen->end(), [&](const QString& shorter) {
                // A name that begins with another seen name marks a duet: "A & B" starts with "A".
                // The empty string is excluded, since every text starts with it.
                return !shorter.isEmpty() && longer != shorter && longer.startsWith(shorter);
            });
        });
        if (duet) {
            compilationKeys.remove(key);
            Log::info(QStringLiteral("合辑识别存量修复：清掉一条对唱误判记录"));
        }
    }
}

void CompilationMemory::saveCompilationMemory() {
    QStringList keys(compilationKeys.begin(), compilationKeys.end());
    std::sort(keys.begin(), keys.end());
    QJsonObject states;
    for (auto it = albumPrefixStates.constBegin(); it != albumPrefixStates.constEnd(); ++it) {
        states.insert(it.key(), QJsonArray::fromStringList(it.value()));
    }
    // QJsonObject keeps its keys sorted, so the file is written with sorted keys.
    const QJsonObject root{{QStringLiteral("compilations"), QJsonArray::fromStringList(keys)},
                           {QStringLiteral("states"), states},
                           {QStringLiteral("version"), version}};
    // The folders were made at start; a write that finds its folder gone fails and is retried.
    writer().put(filePath(), QJsonDocument(root).toJson(QJsonDocument::Compact));
}
