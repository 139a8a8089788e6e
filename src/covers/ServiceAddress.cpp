#include "covers/ServiceAddress.h"

#include "platform/UserDefaults.h"

namespace ServiceAddress {

QString resolve(const char* envName, const QString& defaultsKey, const QString& fallback) {
    QString address = qEnvironmentVariable(envName).trimmed();
    if (address.isEmpty() && !defaultsKey.isEmpty())
        address = UserDefaults::standard().string(defaultsKey).trimmed();
    if (address.isEmpty()) address = fallback;
    while (address.endsWith(u'/'))
        address.chop(1);
    return address;
}

QUrl endpoint(const QString& base, const QString& path, const QueryItems& items) {
    // The characters a query value may carry as they are, minus the item delimiters and "+",
    // which servers read as a blank.
    static const QByteArray keep = "!$'()*,;:@/?";
    QByteArray query;
    for (const auto& [name, value] : items) {
        if (!query.isEmpty()) query += '&';
        query += QUrl::toPercentEncoding(name, keep) + '=' + QUrl::toPercentEncoding(value, keep);
    }
    QUrl url(base + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return {};
    if (!items.isEmpty()) url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid()) return {};
    return url;
}

} // namespace ServiceAddress
