#include "settings/SettingsServer.h"

#include "settings/SaverService.h"
#include "settings/UpdateService.h"

#include "audio/RateController.h"
#include "audio/ZarIzuzaService.h"
#include "base/AtomicFile.h"
#include "base/Dispatch.h"
#include "cloud/IntroService.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/Utf8.h"
#include "covers/CoverService.h"
#include "desktop/DesktopOpener.h"
#include "desktop/LoginItem.h"
#include "screen/ScreenService.h"
#include "secrets/SecretStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 tokenFileLimit = 64 * 1024;

qsizetype characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// The token of a file only this user can read; nothing for a file that others could have read
// or written, or that holds no usable token.
std::optional<QString> readPrivateToken(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    QByteArray bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) == 0 && info.st_size <= tokenFileLimit) {
        bytes.resize(info.st_size);
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (got <= 0) break;
            done += got;
        }
        bytes.truncate(done);
    } else {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    const auto text = Utf8::decodeStrict(bytes);
    if (!text) return std::nullopt;
    const QString token = Text::trimmedWhitespaceAndNewlines(*text);
    if (characterCount(token) < 16) return std::nullopt;
    return token;
}

// Writes the file through a temporary that is private before the token goes in, then renames
// it into place. Errors are ignored: the next start makes another token.
bool writePrivately(const QString& path, const QByteArray& bytes) {
    const QFileInfo target(path);
    QByteArray pattern = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") +
                                           target.fileName() + QStringLiteral(".XXXXXX.tmp"));
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return false;
    // A sweep of stale temporaries leaves a file alone while its writer holds the lock.
    ::flock(fd, LOCK_EX);
    bool ok = ::fchmod(fd, 0600) == 0;
    qint64 done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote <= 0)
            ok = false;
        else
            done += wrote;
    }
    ok = ok && ::fsync(fd) == 0;
    if (ok) ok = ::rename(pattern.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok) ::unlink(pattern.constData());
    ::close(fd);
    return ok;
}

} // namespace

std::shared_ptr<SettingsServer> SettingsServer::create(Services services) {
    return std::shared_ptr<SettingsServer>(new SettingsServer(std::move(services)));
}

QString SettingsServer::loadOrCreateToken() {
    const QString path = AppPaths::supportDir() + u'/' + QLatin1String(tokenFileName);
    AtomicFile::sweepTemporaries(path);
    if (auto existing = readPrivateToken(path)) return *existing;

    static constexpr char digits[] = "0123456789abcdef";
    QString token;
    token.reserve(32);
    for (int i = 0; i < 32; ++i)
        token += QLatin1Char(digits[QRandomGenerator::system()->bounded(16)]);
    QDir().mkpath(AppPaths::supportDir());
    writePrivately(path, token.toUtf8());
    return token;
}

void SettingsServer::startListening() {
    Listening expected = Listening::none;
    if (!listening_.compare_exchange_strong(expected, Listening::starting)) return;
    auto self = weak();
    queue_->async([self] {
        auto s = self.lock();
        if (!s) return;
        // One program runs per user and this one has written no page yet: any page there was
        // left by an earlier run that did not end the ordinary way.
        if (!s->sweptStalePages_) {
            s->sweptStalePages_ = true;
            removeStalePageFiles();
        }
        s->start(true);
    });
}

void SettingsServer::stopAtQuit(double waitSeconds) {
    TimedWait stopped(waitSeconds);
    queue_->async([self = weak(), stopped]() mutable {
        if (auto s = self.lock()) {
            // A request served now could change a setting after the settings were written out.
            s->net_.reset();
            // The page of this run's port leads nowhere now (and holds the token), whoever
            // wrote it.
            const quint16 port = s->port_.exchange(0);
            const QString folder = pageFileFolder();
            if (port != 0 && !folder.isEmpty())
                s->pageFiles_.append(folder + QStringLiteral("/murvale-settings-") +
                                     QString::number(port) + QStringLiteral(".html"));
            for (const QString& path : std::as_const(s->pageFiles_))
                QFile::remove(path);
            s->pageFiles_.clear();
        }
        stopped.signal();
    });
    stopped.wait();
}

QString SettingsServer::pageFileFolder() {
    // The user's runtime folder is private to them and goes with their session.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

void SettingsServer::removeStalePageFiles() {
    const QString dir = pageFileFolder();
    if (dir.isEmpty()) return;
    static const QRegularExpression name(QStringLiteral("^murvale-settings-\\d{1,5}\\.html$"));
    const QFileInfoList found = QDir(dir).entryInfoList({QStringLiteral("murvale-settings-*.html")},
                                                        QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& page : found) {
        if (!name.match(page.fileName()).hasMatch() || page.isSymLink()) continue;
        if (page.ownerId() != ::geteuid()) continue;
        QFile::remove(page.filePath());
    }
}

void SettingsServer::open() {
    startListening();
    auto self = weak();
    MainQueue::async([self] {
        if (auto s = self.lock()) s->tryOpen(0);
    });
}

void SettingsServer::tryOpen(int attempt) {
    const quint16 current = port_.load();
    if (current != 0) {
        // The token lives on the server queue; the file is written there too.
        auto self = weak();
        queue_->async([self, current] {
            auto s = self.lock();
            if (!s) return;
            const auto path = writePageFile(current, s->token_);
            if (!path) {
                Log::info(QStringLiteral("设置页打不开：运行目录里写不了转向页"));
                return;
            }
            // Removed at quit: it holds the token.
            if (!s->pageFiles_.contains(*path)) s->pageFiles_.append(*path);
            MainQueue::async([self, path = *path] {
                if (auto s = self.lock()) s->services_.opener.openFile(path);
            });
        });
        return;
    }
    if (attempt > 19) return;
    auto self = weak();
    MainQueue::after(0.1, [self, attempt] {
        if (auto s = self.lock()) s->tryOpen(attempt + 1);
    });
}

std::optional<QString> SettingsServer::writePageFile(quint16 port, const QString& token) {
    const QString dir = pageFileFolder();
    if (dir.isEmpty()) return std::nullopt;
    const QString path = dir + QStringLiteral("/murvale-settings-") + QString::number(port) +
                         QStringLiteral(".html");
    // The token is escaped for the address; the page's parser decodes it again.
    const QString address =
        (QStringLiteral("http://127.0.0.1:") + QString::number(port) + QStringLiteral("/?t=") +
         QString::fromLatin1(token.toUtf8().toPercentEncoding()))
            .toHtmlEscaped();
    const QString html =
        QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"referrer\" content=\"no-referrer\">"
                       "<meta http-equiv=\"refresh\" content=\"0;url=") +
        address + QStringLiteral("\"><title>Murvale</title></head><body><a href=\"") + address +
        QStringLiteral("\">Murvale 设置</a></body></html>\n");
    if (!writePrivately(path, html.toUtf8())) return std::nullopt;
    return path;
}
