#pragma once

#include "base/Result.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <utility>

using QueryItems = QList<std::pair<QString, QString>>;

// Where the outside services live, and the addresses of their endpoints. Each service address
// has its public default and can be aimed elsewhere (a mirror, a test server) by an environment
// variable or a user-defaults key.
namespace ServiceAddress {

inline constexpr const char* errorDomain = "ServiceAddress";

// The environment variable when set, else the stored string under `defaultsKey`, else `fallback`;
// trimmed, and without a trailing "/".
QString resolve(const char* envName, const QString& defaultsKey, const QString& fallback);

// base + path + "?" + the items in order, names and values percent-encoded in full (everything
// but letters, digits and "-._~"), so that a value can never add or change an item. Fails when
// the pieces do not make a web address of their own: a base that is not http(s) with a host, or
// that carries a query or a fragment; a path that is not a plain absolute path; an empty name.
Result<QUrl> endpoint(const QString& base, const QString& path, const QueryItems& items = {});

} // namespace ServiceAddress
