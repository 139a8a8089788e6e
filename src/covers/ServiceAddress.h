#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <utility>

using QueryItems = QList<std::pair<QString, QString>>;

// Where the outside catalogue services live. Each address has its public default and can be
// aimed elsewhere (a mirror, a test server) by an environment variable or a user-defaults key.
namespace ServiceAddress {

// The environment variable when set, else the stored string under `defaultsKey`, else `fallback`;
// a trailing "/" is dropped.
QString resolve(const char* envName, const QString& defaultsKey, const QString& fallback);

// base + path + "?" + the items in order, each value percent-encoded as a URL query value
// ("&", "=", "+" and "#" encoded too, so a name containing them reaches the service intact).
// An empty, invalid URL when it cannot be formed.
QUrl endpoint(const QString& base, const QString& path, const QueryItems& items = {});

} // namespace ServiceAddress
