/*
 * Moves the template catalogue and the user's correction between disk and memory. The catalogue is
 * read from its cache file into the locked fields, and saved by copying those fields, encoding the
 * copy and handing the bytes to a background writer. The correction goes one way: its text is
 * compared with the last one seen, parsed when it differs, and the resulting curve is sent to the
 * chain. File access, encoding and logging happen outside `stateLock_`.
 */
#include "audio/ZarIzuzaService.h"

#include "base/JsonFile.h"
#include "cloud/EqTemplatesWire.h"
#include "core/AppPaths.h"
#include "core/Log.h"

#include <QFile>
#include <QJsonArray>
#include <QStringDecoder>

namespace {

// A band is written as a bare array, so the position gives the meaning: frequency, gain, Q, type.
QJsonArray bandArrays(const QList<EqBand>& bands) {
    QJsonArray arrays;
    for (const EqBand& b : bands)
        arrays.append(QJsonArray{b.freq, b.gain, b.q, b.type});
    return arrays;
}

// The file as UTF-8 text; empty when it is missing, unreadable or not UTF-8.
QString readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    // readAll() gives back what it got even when reading broke off, so the error has to be checked
    // afterwards or half a file would pass as the whole.
    if (file.error() != QFileDevice::NoError) return {};
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

} // namespace

// The cache file is made of these objects, and loadCacheFromDisk() gives them to the parser used
// for the web service, so keys and band layout must stay what that parser accepts.
QJsonObject ZarIzuzaService::templateDict(const Template& t) {
    return {{"id", t.id},     {"name", t.name},       {"intro", t.intro},
            {"kind", t.kind}, {"L", bandArrays(t.L)}, {"R", bandArrays(t.R)}};
}

QString ZarIzuzaService::templatesPath() {
    return AppPaths::supportDir() + u'/' + QLatin1String(templatesFileName);
}

void ZarIzuzaService::loadCacheFromDisk() {
    // A file that holds no object is set aside; the catalogue then starts empty.
    const Result<QJsonObject> loaded = JsonFile(templatesPath()).load();
    if (!loaded) return;
    const QJsonObject& root = loaded.value();
    QList<Template> templates;
    const QJsonValue list = root.value(QStringLiteral("templates"));
    if (list.isArray()) {
        const QJsonArray entries = list.toArray();
        const bool allObjects = std::all_of(entries.begin(), entries.end(),
                                            [](const QJsonValue& v) { return v.isObject(); });
        // One entry that is not an object discards the whole list, while an entry with an empty id
        // is skipped alone: of three entries, a number among them leaves none, an object with an
        // empty id leaves two.
        if (allObjects) {
            for (const QJsonValue& entry : entries) {
                Template parsed =
                    Template::fromWire(CloudService::parseEqTemplate(entry.toObject()));
                if (!parsed.id.isEmpty()) templates.append(std::move(parsed));
            }
        }
    }
    const QJsonValue rev = root.value(QStringLiteral("rev"));
    // Taken after reading and parsing, and held for both fields, so readers get a list and a
    // revision from the same file.
    std::lock_guard lock(stateLock_);
    cachedTemplates_ = templates;
    cachedRev_ = rev.isString() ? rev.toString() : QString();
}

// The save function captures nothing and gets path and bytes as arguments, so a write does not
// depend on the service's state.
std::unique_ptr<StoreWriter> ZarIzuzaService::makeTemplatesWriter() {
    return std::make_unique<StoreWriter>(
        QStringLiteral("[vove] 模版目录缓存"), QStringLiteral("murvale.zarizuza.templates"),
        [](const QString& path, const QByteArray& bytes) {
            return JsonFile(path).saveEncoded(bytes);
        },
        &Log::info);
}

void ZarIzuzaService::saveCacheToDisk() {
    QList<Template> templates;
    QString rev;
    {
        // List and revision are copied under one lock so they belong together; the encoding below
        // then works on the copy.
        std::lock_guard lock(stateLock_);
        templates = cachedTemplates_;
        rev = cachedRev_;
    }
    QJsonArray dicts;
    for (const Template& t : templates)
        dicts.append(templateDict(t));
    // A failed write leaves the old cache until a retry gets through; the catalogue in memory is
    // the same either way.
    const JsonFile file(templatesPath());
    templatesWriter_->put(file.path(), file.encode({{"rev", rev}, {"templates", dicts}}));
}

void ZarIzuzaService::reloadCorrection() {
    LocalCorrection::ensureFile();
    const QString text = readText(LocalCorrection::path());
    LocalCorrection::Load parsed;
    {
        std::lock_guard lock(stateLock_);
        // The fingerprint is the full text. Unchanged text ends here, without parsing, logging or
        // touching the chain. A file that cannot be read counts as empty text.
        if (text == correctionFingerprint_) return;
        correctionFingerprint_ = text;
        correction_ = LocalCorrection::parse(text);
        // Copied so that the logging below needs no lock.
        parsed = correction_;
    }
    // A band glued to a comment line is part of the comment: say where, or the user never learns
    // why it does nothing.
    for (const LocalCorrection::StrandedBand& stranded : LocalCorrection::strandedBands(text)) {
        Log::info(
            QStringLiteral("[vove] 声底校准第 %1 行是注释，行尾的「%2」没有生效：参数要另起一行")
                .arg(stranded.line)
                .arg(stranded.band));
    }
    if (const auto* loaded = std::get_if<LocalCorrection::Loaded>(&parsed)) {
        Log::info(QStringLiteral("[vove] 声底校准已加载（左 %1 段／右 %2 段）")
                      .arg(loaded->l.size())
                      .arg(loaded->r.size()));
    } else if (const auto* invalid = std::get_if<LocalCorrection::Invalid>(&parsed)) {
        Log::info(QStringLiteral("[vove] 声底校准未生效：") + invalid->message);
    }
    // Also sent when the new text is invalid: curve() adds the bands of a loaded correction only,
    // so those of the previous one leave the chain.
    pushCurveToEngine();
}

QString ZarIzuzaService::correctionStatusText() {
    // Held to the end, because the pointers below point into `correction_`. With no correction
    // set, the text is empty.
    std::lock_guard lock(stateLock_);
    if (const auto* loaded = std::get_if<LocalCorrection::Loaded>(&correction_))
        return QStringLiteral("声底校准已加载（左 %1 段／右 %2 段），与所选模版叠加生效")
            .arg(loaded->l.size())
            .arg(loaded->r.size());
    if (const auto* invalid = std::get_if<LocalCorrection::Invalid>(&correction_))
        return QStringLiteral("声底校准未生效：") + invalid->message;
    return {};
}
