/*
 * Maps platform keys to identifiers, names, icons and search addresses, and opens an album search
 * through the desktop opener. An identifier leads to desktop entry names, which the opener
 * resolves to an application path; the icon and the installed check both rest on that lookup. A
 * search escapes its term once, builds the address around it and opens it only if it parses
 * strictly.
 */
#include "popover/PlatformLinks.h"

#include <QUrl>

namespace PlatformLinks {

namespace {

std::optional<QUrl> validUrl(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    // QUrl also accepts relative addresses as valid, so the scheme is checked separately.
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

} // namespace

std::optional<QString> bundleId(const QString& key) {
    if (key == u"am") return amBundleId;
    if (key == u"qq") return qqBundleId;
    if (key == u"netease") return neteaseBundleId;
    return std::nullopt;
}

QString displayName(const QString& key) {
    if (key == u"am") return amName;
    if (key == u"qq") return qqName;
    if (key == u"netease") return neteaseName;
    return key;
}

std::optional<QImage> bundledIcon(const QString& key, const Bundle& bundle) {
    return bundle.image(QStringLiteral("platform_") + key, QStringLiteral("png"));
}

QStringList desktopIds(const QString& bundleId) {
    if (bundleId == qqBundleId) return {QStringLiteral("qqmusic")};
    // The order matters: the lookup below stops at the first entry that is installed.
    if (bundleId == neteaseBundleId) {
        return {QStringLiteral("netease-cloud-music"), QStringLiteral("netease-cloud-music-gtk"),
                QStringLiteral("yesplaymusic")};
    }
    // Apple Music has no Linux player; any other identifier names its own desktop entry.
    if (bundleId == amBundleId || bundleId.isEmpty()) return {};
    return {bundleId};
}

namespace {

// With no desktop entries the loop never runs, so "am" has neither an icon nor an installed player
// here.
std::optional<QString> applicationPath(const QString& bundleId, IDesktopOpener& opener) {
    for (const QString& id : desktopIds(bundleId)) {
        if (auto path = opener.applicationPath(id)) return path;
    }
    return std::nullopt;
}

} // namespace

std::optional<QImage> appIcon(const QString& bundleId, IDesktopOpener& opener) {
    const auto path = applicationPath(bundleId, opener);
    if (!path) return std::nullopt;
    return opener.applicationIcon(*path);
}

bool isInstalled(const QString& bundleId, IDesktopOpener& opener) {
    return applicationPath(bundleId, opener).has_value();
}

QString encodedQuery(const QString& text) {
    // The escaped form is plain ASCII, so Latin-1 loses nothing: "A&B C" becomes "A%26B%20C".
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString amSchemeURL(const QString& q) {
    return QStringLiteral("music://") + amHost + QStringLiteral("/cn/search?term=") + q;
}

QString amWebURL(const QString& q) {
    return QStringLiteral("https://") + amHost + QStringLiteral("/cn/search?term=") + q;
}

QString qqWebURL(const QString& q) {
    return QStringLiteral("https://") + qqHost + QStringLiteral("/n/ryqq/search?w=") + q +
           QStringLiteral("&t=album");
}

QString neteaseWebURL(const QString& q) {
    // The term stands after "#", in the fragment, which a browser keeps to itself and leaves to
    // the page's script.
    return QStringLiteral("https://") + neteaseHost + QStringLiteral("/#/search/m/?s=") + q +
           QStringLiteral("&type=10");
}

void openSearch(const QString& key, const QString& artist, const QString& album,
                IDesktopOpener& opener) {
    const QString q = encodedQuery(artist + u' ' + album);
    if (key == u"am") {
        // Returns only when the opener reports success; an invalid address or a refusal goes on to
        // the web page.
        if (const auto url = validUrl(amSchemeURL(q)); url && opener.openUrl(*url)) return;
        if (const auto url = validUrl(amWebURL(q))) opener.openUrl(*url);
    } else if (key == u"qq") {
        if (const auto url = validUrl(qqWebURL(q))) opener.openUrl(*url);
    } else if (key == u"netease") {
        if (const auto url = validUrl(neteaseWebURL(q))) opener.openUrl(*url);
    }
}

} // namespace PlatformLinks
