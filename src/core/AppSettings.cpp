#include "core/AppSettings.h"

#include "base/UserDefaults.h"

#include <QJsonObject>

namespace {
bool readBool(const UserDefaults& store, const char* key) {
    return store.boolValue(QLatin1String(key));
}
qint64 readInt(const UserDefaults& store, const char* key) {
    return store.integer(QLatin1String(key));
}
// `fallback` stands in whenever no text is stored, also when the stored value is not text.
QString readString(const UserDefaults& store, const char* key, const QString& fallback) {
    const QString value = store.string(QLatin1String(key));
    return value.isNull() ? fallback : value;
}
} // namespace

AppSettings::AppSettings() : AppSettings(UserDefaults::standard()) {}

AppSettings::AppSettings(UserDefaults& store) : store_(store) {
    registerDefaults();
}

void AppSettings::registerDefaults() {
    store_.registerDefaults(QJsonObject{
        {"serviceEnabled", true},
        {"rateControlEnabled", true},
        {"showDockIcon", false},
        {"hotkeyEnabled", true},
        {"recommendEnabled", true},
        {"rotateMinutes", 5},
        {"srcMusic", true},
        {"srcNetease", true},
        {"srcQQ", true},
        {"progressiveCover", true},
        {"coverTimeout", 8},
        {"screenIP", ""},
        {"screenHost", ""},
        {"screenBrightness", 80},
        {"launchAtLoginIntent", false},
        {"eqEnabled", false},
        {"eqTemplateId", "flat"},
        {"eqPendingFlat", false},
    });
}

#define MURVALE_BOOL(name, setter)                                                                 \
    bool AppSettings::name() const {                                                               \
        return readBool(store_, #name);                                                            \
    }                                                                                              \
    void AppSettings::setter(bool value) {                                                         \
        store_.setBool(QStringLiteral(#name), value);                                              \
    }
#define MURVALE_INT(name, setter)                                                                  \
    qint64 AppSettings::name() const {                                                             \
        return readInt(store_, #name);                                                             \
    }                                                                                              \
    void AppSettings::setter(qint64 value) {                                                       \
        store_.setInteger(QStringLiteral(#name), value);                                           \
    }
#define MURVALE_STRING(name, setter, fallback)                                                     \
    QString AppSettings::name() const {                                                            \
        return readString(store_, #name, QStringLiteral(fallback));                                \
    }                                                                                              \
    void AppSettings::setter(const QString& value) {                                               \
        store_.setString(QStringLiteral(#name), value);                                            \
    }

MURVALE_BOOL(serviceEnabled, setServiceEnabled)
MURVALE_BOOL(rateControlEnabled, setRateControlEnabled)
MURVALE_BOOL(showDockIcon, setShowDockIcon)
MURVALE_BOOL(hotkeyEnabled, setHotkeyEnabled)
MURVALE_BOOL(recommendEnabled, setRecommendEnabled)
MURVALE_INT(rotateMinutes, setRotateMinutes)
MURVALE_BOOL(srcMusic, setSrcMusic)
MURVALE_BOOL(srcNetease, setSrcNetease)
MURVALE_BOOL(srcQQ, setSrcQQ)
MURVALE_BOOL(progressiveCover, setProgressiveCover)
MURVALE_INT(coverTimeout, setCoverTimeout)
MURVALE_STRING(screenIP, setScreenIP, "")
MURVALE_STRING(screenHost, setScreenHost, "")
MURVALE_INT(screenBrightness, setScreenBrightness)
MURVALE_BOOL(launchAtLoginIntent, setLaunchAtLoginIntent)
MURVALE_BOOL(eqEnabled, setEqEnabled)
MURVALE_STRING(eqTemplateId, setEqTemplateId, "flat")
MURVALE_BOOL(eqPendingFlat, setEqPendingFlat)
MURVALE_STRING(webdavServer, setWebdavServer, "")
MURVALE_STRING(webdavPath, setWebdavPath, "")
MURVALE_STRING(webdavAccount, setWebdavAccount, "")

bool AppSettings::sourceEnabled(const QString& sourceKey) const {
    if (sourceKey == u"music") return srcMusic();
    if (sourceKey == u"netease") return srcNetease();
    if (sourceKey == u"qq") return srcQQ();
    return true;
}
