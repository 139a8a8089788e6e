/*
 * Picks a service's base address from its possible settings and joins it with a path and query
 * into a checked URL. resolve only chooses and tidies a string; endpoint does the validation, so a
 * malformed setting shows up as an Error there. Both strip trailing slashes, since a path brings
 * its own leading one.
 */
#include "core/ServiceAddress.h"

#include "base/UserDefaults.h"

namespace ServiceAddress {

namespace {

Error failure(const QString& why) {
    return Error{QString::fromLatin1(errorDomain), 0, why};
}

bool isWebScheme(const QString& scheme) {
    const QString lower = scheme.toLower();
    return lower == u"http" || lower == u"https";
}

} // namespace

QString resolve(const char* envName, const QString& defaultsKey, const QString& fallback) {
    QString address = qEnvironmentVariable(envName).trimmed();
    // A blank environment variable counts as unset, and an empty key skips the stored setting.
    if (address.isEmpty() && !defaultsKey.isEmpty())
        address = UserDefaults::standard().string(defaultsKey).trimmed();
    if (address.isEmpty()) address = fallback;
    while (address.endsWith(u'/'))
        address.chop(1);
    return address;
}

Result<QUrl> endpoint(const QString& base, const QString& path, const QueryItems& items) {
    QString trimmed = base.trimmed();
    while (trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const QUrl baseUrl(trimmed, QUrl::StrictMode);
    // A query or fragment in the base would swallow the path appended below.
    if (!baseUrl.isValid() || !isWebScheme(baseUrl.scheme()) || baseUrl.host().isEmpty() ||
        baseUrl.hasQuery() || baseUrl.hasFragment()) {
        return failure(QStringLiteral("not a service address: ") + base);
    }
    if (!path.startsWith(u'/') || path.contains(u'?') || path.contains(u'#'))
        return failure(QStringLiteral("not an endpoint path: ") + path);
    QUrl url(trimmed + path, QUrl::StrictMode);
    if (!url.isValid() || url.host() != baseUrl.host() || url.hasQuery())
        return failure(QStringLiteral("no address: ") + trimmed + path);
    if (!items.isEmpty()) {
        QByteArray encoded;
        for (const auto& [name, value] : items) {
            if (name.isEmpty()) return failure(QStringLiteral("a query item without a name"));
            if (!encoded.isEmpty()) encoded += '&';
            // Encoding both sides keeps separators inside the value: "a&b=c" becomes "a%26b%3Dc",
            // still one item.
            encoded += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
        }
        url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
        if (!url.isValid()) return failure(QStringLiteral("no address: ") + url.errorString());
    }
    return url;
}

} // namespace ServiceAddress
