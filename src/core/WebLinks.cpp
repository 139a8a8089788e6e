/*
 * Parses strictly and tests the scheme, which QUrl has already lower-cased, so "HTTP" passes as
 * well.
 */
#include "core/WebLinks.h"

namespace WebLinks {

std::optional<QUrl> openable(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return url;
}

} // namespace WebLinks
