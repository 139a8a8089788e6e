#include "LocalArtwork.h"

#include "ffmpeg/AudioFileReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LocalArtwork {

namespace {

// An open descriptor of a regular file. Opened without waiting, so that a FIFO or a device put in
// place after the first look can neither hold the reader nor be read.
class RegularFile {
public:
    explicit RegularFile(const QString& path) {
        // A first look that opens nothing: some devices act on being opened.
        if (!QFileInfo(path).isFile()) return;
        fd_ = ::open(QFile::encodeName(path).constData(),
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) close();
        if (fd_ >= 0) size_ = st.st_size;
    }
    ~RegularFile() { close(); }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    qint64 size() const { return size_; }
    // The same file for a library that opens by name.
    QString procPath() const { return QStringLiteral("/proc/self/fd/") + QString::number(fd_); }

    QByteArray readAll(qint64 cap) const {
        if (fd_ < 0 || size_ <= 0 || size_ > cap) return {};
        QFile file;
        if (!file.open(fd_, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return {};
        // A file that grew since it was measured is still cut at the cap.
        QByteArray bytes = file.read(cap + 1);
        return bytes.size() > cap ? QByteArray() : bytes;
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    qint64 size_ = 0;
};

QByteArray besidePicture(const QString& audioPath) {
    static const QStringList stems{QStringLiteral("cover"), QStringLiteral("folder"),
                                   QStringLiteral("front")};
    static const QStringList suffixes{QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                      QStringLiteral(".png")};
    const QDir dir = QFileInfo(audioPath).dir();
    QStringList filters;
    for (const QString& stem : stems)
        for (const QString& suffix : suffixes)
            filters.append(stem + suffix);
    // Matched without regard to case ("Cover.JPG"); the first name in the order above wins.
    const QStringList present = dir.entryList(filters, QDir::Files | QDir::Readable);
    for (const QString& wanted : filters) {
        for (const QString& name : present) {
            if (name.compare(wanted, Qt::CaseInsensitive) != 0) continue;
            const QByteArray bytes = readPicture(dir.filePath(name));
            if (!bytes.isEmpty()) return bytes;
        }
    }
    return {};
}

} // namespace

QString localPath(const QString& url) {
    if (url.startsWith(u'/')) return url;
    QUrl parsed(url);
    if (parsed.scheme() != QStringLiteral("file")) return QString();
    if (parsed.host() == QStringLiteral("localhost")) parsed.setHost(QString());
    if (!parsed.host().isEmpty()) return QString();
    return parsed.toLocalFile();
}

QByteArray readPicture(const QString& path) {
    if (path.isEmpty()) return {};
    return RegularFile(path).readAll(maxBytes);
}

QByteArray forAudioFile(const QString& path) {
    if (path.isEmpty()) return {};
    {
        const RegularFile audio(path);
        if (!audio.isOpen()) return {};
        const Result<QByteArray> own = AudioFileReader::attachedPicture(audio.procPath(), maxBytes);
        if (own && !own.value().isEmpty()) return own.value();
    }
    return besidePicture(path);
}

QString yearOf(const QString& contentCreated) {
    static const QRegularExpression year(QStringLiteral(R"(^\s*([0-9]{4})(?:$|[-T\s]))"));
    const QRegularExpressionMatch match = year.match(contentCreated);
    if (!match.hasMatch() || match.captured(1) == QStringLiteral("0000")) return QString();
    return match.captured(1);
}

} // namespace LocalArtwork
