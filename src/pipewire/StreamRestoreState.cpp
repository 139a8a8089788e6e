/*
 * Two steps lead from a stream to its saved device: keyFor() builds the entry's key from the
 * stream's properties, and savedTarget() looks for that key in text the caller has already read.
 * Nothing is kept between calls, and an empty key from the first simply gives no target in the
 * second.
 */
#include "pipewire/StreamRestoreState.h"

#include <QDir>

namespace StreamRestoreState {

namespace {

// The key file escapes the characters it cannot hold in a key.
QString unescaped(const QString& key) {
    QString out;
    out.reserve(key.size());
    for (qsizetype i = 0; i < key.size(); ++i) {
        const QChar c = key[i];
        // A backslash that ends the key has nothing to escape and is kept as it is.
        if (c != u'\\' || i + 1 == key.size()) {
            out += c;
            continue;
        }
        // "My\sApp" becomes "My App"; a character with no meaning of its own here stands for
        // itself, so a doubled backslash becomes one.
        const QChar next = key[++i];
        if (next == u's')
            out += u' ';
        else if (next == u'e')
            out += u'=';
        else if (next == u'o')
            out += u'[';
        else if (next == u'c')
            out += u']';
        else
            out += next;
    }
    return out;
}

} // namespace

QString keyFor(const Properties& props) {
    auto mediaClass = props.find("media.class");
    if (mediaClass == props.end()) return {};
    QString kind = QString::fromUtf8(mediaClass->second);
    // 7 is the length of "Stream/": "Stream/Output/Audio" becomes "Output/Audio", and a class
    // without the prefix stays whole.
    if (kind.startsWith(QLatin1String("Stream/"))) kind = kind.mid(7);
    // The order decides the key: the first property present wins, even with an empty value.
    for (const char* name :
         {"media.role", "application.id", "application.name", "media.name", "node.name"}) {
        auto found = props.find(name);
        if (found == props.end()) continue;
        return kind + u':' + QLatin1String(name) + u':' + QString::fromUtf8(found->second);
    }
    return {};
}

QString path() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/wireplumber/restore-stream");
}

std::optional<QString> savedTarget(const QByteArray& text, const QString& key) {
    if (key.isEmpty()) return std::nullopt;
    const QString wanted = key + QStringLiteral(":target");
    bool inGroup = false;
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            // Any other group's header switches matching off again.
            inGroup = line == "[restore-stream]";
            continue;
        }
        if (!inGroup || line.startsWith('#')) continue;
        const qsizetype equals = line.indexOf('=');
        // Skips lines without "=" (-1) and with an empty key (0). An "=" inside a key is written
        // "\e", so the first plain one is the separator.
        if (equals <= 0) continue;
        // Trimmed before unescaping, so an escaped space at either end of the key survives.
        if (unescaped(QString::fromUtf8(line.left(equals)).trimmed()) != wanted) continue;
        const QString value = QString::fromUtf8(line.mid(equals + 1)).trimmed();
        // The first matching line settles it; an empty value counts as no target.
        if (value.isEmpty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

} // namespace StreamRestoreState
