/*
 * Keeps the WebDAV settings and password and tries out the connection. The address is built in one
 * place from the server and path settings, and the password lives in the secret store together
 * with a recorded origin, the server it was given for. Each look at the password first tries to
 * move an old password file into the store, and the file goes on serving until that has worked.
 * The connection test sends a stored password only if the address still has the recorded origin.
 */
#include "settings/SettingsServer.h"

#include "base/JsonFields.h"
#include "base/UserDefaults.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/Text.h"
#include "core/Utf8.h"
#include "net/UrlLoader.h"
#include "secrets/SecretStore.h"

#include <QFile>
#include <QUrl>

namespace {

QString secretService() {
    return QString::fromLatin1(SettingsServer::webdavSecretService);
}

QString legacyPasswordPath() {
    return AppPaths::supportDir() + u'/' + QLatin1String(SettingsServer::legacyPasswordFileName);
}

// "scheme://host:port"; empty for an address without a host.
QString originOf(const QUrl& url) {
    // The empty result stands for no known origin, and the connection test never takes it as a
    // match.
    if (!url.isValid() || url.host().isEmpty()) return {};
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1);
    return scheme + QStringLiteral("://") + url.host().toLower() + u':' + QString::number(port);
}

// The origin of the address the settings name now.
QString currentOrigin(const AppSettings& settings) {
    const auto target = SettingsServer::webdavTarget(settings);
    return target.ok ? originOf(QUrl(target.address, QUrl::StrictMode)) : QString();
}

std::optional<QString> legacyPassword() {
    QFile file(legacyPasswordPath());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // At most 65,536 bytes are read, so an unexpectedly large file is not loaded whole.
    return Utf8::decodeStrict(file.read(64 * 1024));
}

// The password as stored; none when there is none. Until the store has taken it, the text of
// the old file stays in use.
std::optional<QString> storedPassword(ISecretStore& secrets) {
    const auto found = secrets.lookup(secretService(), {});
    // Two cases lead to the old file: a store that does not answer, and one that answers but has
    // no entry.
    if (!found || !found.value()) return legacyPassword();
    return found.value();
}

} // namespace

SettingsServer::WebDavTarget SettingsServer::webdavTarget(const AppSettings& settings) {
    QString server = Text::trimmedSpacesAndTabs(settings.webdavServer());
    if (server.isEmpty()) return {false, QStringLiteral("先填服务器地址"), {}};
    if (server.endsWith(u'/')) server.chop(1);
    QString path = Text::trimmedSpacesAndTabs(settings.webdavPath());
    if (!path.isEmpty() && !path.startsWith(u'/')) path.prepend(u'/');
    const QString address = server + path;
    if (!QUrl(address, QUrl::StrictMode).isValid())
        return {false, QStringLiteral("服务器地址格式不对"), {}};
    return {true, {}, address};
}

void SettingsServer::migrateLegacyPassword() {
    if (!QFile::exists(legacyPasswordPath())) return;
    // The old file's password belongs to the server set when it is first seen here.
    UserDefaults& defaults = UserDefaults::standard();
    const QString originKey = QLatin1String(webdavPasswordOriginKey);
    // Written only while no origin is recorded, so a later change of server does not rebind the
    // password. If no usable address is set, the text stays empty and the next call tries again.
    if (defaults.string(originKey).isEmpty())
        defaults.setString(originKey, currentOrigin(services_.settings));
    const auto found = services_.secrets.lookup(secretService(), {});
    // Without a store that answers, the file stays and keeps serving.
    if (!found) return;
    // If the store already holds a password, that one wins and the old file is just removed.
    if (!found.value()) {
        const auto text = legacyPassword();
        if (!text) return;
        if (!services_.secrets.store(secretService(), {}, *text)) return;
        // The file is the only copy until the store has it, so the entry is read back and compared
        // before the file goes. Every early return leaves the file in place, and the next call
        // starts over.
        const auto back = services_.secrets.lookup(secretService(), {});
        if (!back || back.value() != text) return;
    }
    QFile::remove(legacyPasswordPath());
}

bool SettingsServer::webdavHasPassword() {
    // Moving comes first, so that the look below finds the password in the store if the store has
    // taken it. An empty password counts as none.
    migrateLegacyPassword();
    const auto password = storedPassword(services_.secrets);
    return password && !password->isEmpty();
}

bool SettingsServer::knownHasPassword() {
    // Looked up once; after that only a password file of an earlier version, still to be moved
    // into the store, is worth another look.
    if (hasPassword_ < 0 || QFile::exists(legacyPasswordPath()))
        hasPassword_ = webdavHasPassword() ? 1 : 0;
    return hasPassword_ == 1;
}

void SettingsServer::storeWebDav(const QJsonObject& body) {
    AppSettings& settings = services_.settings;
    // A field that the body lacks keeps its setting. The address is set before the password
    // because the origin recorded below is worked out from these settings.
    if (const auto server = JsonFields::optionalText(body.value(QStringLiteral("server"))))
        settings.setWebdavServer(*server);
    if (const auto path = JsonFields::optionalText(body.value(QStringLiteral("path"))))
        settings.setWebdavPath(*path);
    if (const auto account = JsonFields::optionalText(body.value(QStringLiteral("account"))))
        settings.setWebdavAccount(*account);
    const auto password = JsonFields::optionalText(body.value(QStringLiteral("password")));
    // No password or an empty one keeps the stored one together with its origin. If only the
    // server changes from one host to another, the origin still names the first, and the
    // connection test withholds the password.
    if (!password || password->isEmpty()) return;
    migrateLegacyPassword();
    // The origin and the flag change only once the store has the new password, so a failed store
    // leaves the old pair in force.
    if (services_.secrets.store(secretService(), {}, *password)) {
        UserDefaults::standard().setString(QLatin1String(webdavPasswordOriginKey),
                                           currentOrigin(services_.settings));
        hasPassword_ = 1;
    }
}

void SettingsServer::testWebDAV(std::function<void(bool ok, const QString& message)> completion) {
    const WebDavTarget target = webdavTarget(services_.settings);
    if (!target.ok) {
        completion(false, target.message);
        return;
    }
    HttpRequest request;
    request.url = QUrl(target.address, QUrl::StrictMode);
    request.method = "PROPFIND";
    // Depth 1 asks for the folder itself and its direct children, not the whole tree.
    request.headers.append(std::pair<QByteArray, QByteArray>("Depth", "1"));
    request.timeout = 60;
    request.deadline = 60;
    // A redirect could carry the credentials to another origin.
    request.followRedirects = false;
    const QString account = Text::trimmedSpacesAndTabs(services_.settings.webdavAccount());
    if (!account.isEmpty()) {
        migrateLegacyPassword();
        const auto stored = storedPassword(services_.secrets);
        const bool hasPassword = stored && !stored->isEmpty();
        // The password goes only to the origin it was stored for.
        const QString origin =
            UserDefaults::standard().string(QLatin1String(webdavPasswordOriginKey));
        const bool sameOrigin = !origin.isEmpty() && origin == originOf(request.url);
        // With no password the account is sent with an empty one, as there is nothing to withhold.
        // With a password recorded for another origin no Authorization header is sent at all, and
        // the server's answer decides the result.
        if (!hasPassword || sameOrigin) {
            const QString password = Text::trimmedWhitespaceAndNewlines(stored.value_or(QString()));
            request.headers.append(std::pair<QByteArray, QByteArray>(
                "Authorization", "Basic " + (account + u':' + password).toUtf8().toBase64()));
        }
    }
    // The completion is captured by value because this method may return before the answer comes.
    UrlLoader::shared().send(request, [completion](const HttpResponse& response) {
        if (!response.transportOk()) {
            completion(false, QStringLiteral("连不上：") + response.errorMessage);
            return;
        }
        // 207 is the usual answer to PROPFIND. A redirect is not followed, so a 301, for example,
        // ends in the message with the status below.
        if (response.status == 200 || response.status == 207) {
            const QString text = Utf8::decodeStrict(response.body).value_or(QString()).toLower();
            const qsizetype pieces = text.split(QStringLiteral("<d:response")).size();
            // Splitting gives one piece more than there are tags, and one tag stands for the
            // folder itself. A folder with 3 files has 4 tags and 5 pieces, hence 3 entries; with
            // no tag or just the folder the count is 0.
            const qsizetype entries = pieces >= 3 ? pieces - 2 : 0;
            completion(true, QStringLiteral("已连通，读到 ") + QString::number(entries) +
                                 QStringLiteral(" 个条目"));
            return;
        }
        completion(false, QStringLiteral("服务器回了 ") + QString::number(response.status) +
                              QStringLiteral("，检查地址、路径与账号密码"));
    });
}
