/*
 * Maps each setting to a key of the same name in a user defaults store, with nothing held in
 * between: a getter asks the store anew and a setter hands its value straight on. The constructor
 * registers the defaults first, so that reads on a fresh store find them. Macros generate the
 * accessor pairs and turn the accessor's name into the key, which ties the C++ names to the stored
 * data. Setters that return a Result pass on the store's answer, while the void ones tell their
 * caller nothing.
 */
#include "core/AppSettings.h"

#include "base/UserDefaults.h"
#include "core/Log.h"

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
    // Tests for null rather than empty, so an empty but non-null text from the store is returned
    // as it is and does not turn into the fallback.
    const QString value = store.string(QLatin1String(key));
    return value.isNull() ? fallback : value;
}
} // namespace

// The hook is set on the UserDefaults class, not on one store, and only by this constructor; an
// AppSettings given its own store leaves the reporting as it is.
AppSettings::AppSettings() : AppSettings(UserDefaults::standard()) {
    // The program's settings tell their failed writes in its own log too, not only in the
    // system log.
    UserDefaults::tellFailuresThrough(&Log::info);
}

// The store is kept by reference and must outlive this object.
AppSettings::AppSettings(UserDefaults& store) : store_(store) {
    registerDefaults();
}

// The keys must match the accessor names to the letter, as the macros look values up by those
// names: renaming an accessor alone would cut it off from its default here and from what the user
// has stored. The three webdav settings have no entry and get "" through readString's fallback.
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

// A setter the settings page calls says whether the store took the change; one an interface
// declares only makes it.
#define MURVALE_GETTER(type, name, read)                                                           \
    type AppSettings::name() const {                                                               \
        return read;                                                                               \
    }
// MURVALE_BOOL(srcQQ, setSrcQQ) defines srcQQ() and setSrcQQ(), both on the key "srcQQ".
#define MURVALE_BOOL(name, setter)                                                                 \
    MURVALE_GETTER(bool, name, readBool(store_, #name))                                            \
    Result<void> AppSettings::setter(bool value) {                                                 \
        return store_.change(QStringLiteral(#name), value);                                        \
    }
// The void return type has to match the setter declared in EqSettings; MURVALE_BOOL would not
// compile for such a setting.
#define MURVALE_BOOL_VOID(name, setter)                                                            \
    MURVALE_GETTER(bool, name, readBool(store_, #name))                                            \
    void AppSettings::setter(bool value) {                                                         \
        store_.setBool(QStringLiteral(#name), value);                                              \
    }
#define MURVALE_INT(name, setter)                                                                  \
    MURVALE_GETTER(qint64, name, readInt(store_, #name))                                           \
    Result<void> AppSettings::setter(qint64 value) {                                               \
        return store_.change(QStringLiteral(#name), value);                                        \
    }
#define MURVALE_INT_VOID(name, setter)                                                             \
    MURVALE_GETTER(qint64, name, readInt(store_, #name))                                           \
    void AppSettings::setter(qint64 value) {                                                       \
        store_.setInteger(QStringLiteral(#name), value);                                           \
    }
// `fallback` must be a string literal, because QStringLiteral takes nothing else. Where the key
// also has a registered default, keep the two equal, as with "flat" for eqTemplateId, so that a
// stored value of the wrong type reads like a missing one.
#define MURVALE_STRING(name, setter, fallback)                                                     \
    MURVALE_GETTER(QString, name, readString(store_, #name, QStringLiteral(fallback)))             \
    Result<void> AppSettings::setter(const QString& value) {                                       \
        return store_.change(QStringLiteral(#name), value);                                        \
    }
#define MURVALE_STRING_VOID(name, setter, fallback)                                                \
    MURVALE_GETTER(QString, name, readString(store_, #name, QStringLiteral(fallback)))             \
    void AppSettings::setter(const QString& value) {                                               \
        store_.setString(QStringLiteral(#name), value);                                            \
    }

// A new setting needs a line here, its declarations in AppSettings and, where its default matters,
// an entry in registerDefaults.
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
MURVALE_STRING_VOID(screenHost, setScreenHost, "")
MURVALE_INT_VOID(screenBrightness, setScreenBrightness)
MURVALE_BOOL(launchAtLoginIntent, setLaunchAtLoginIntent)
MURVALE_BOOL_VOID(eqEnabled, setEqEnabled)
MURVALE_STRING_VOID(eqTemplateId, setEqTemplateId, "flat")
MURVALE_BOOL_VOID(eqPendingFlat, setEqPendingFlat)
MURVALE_STRING(webdavServer, setWebdavServer, "")
MURVALE_STRING(webdavPath, setWebdavPath, "")
MURVALE_STRING(webdavAccount, setWebdavAccount, "")

bool AppSettings::sourceEnabled(const QString& sourceKey) const {
    if (sourceKey == u"music") return srcMusic();
    if (sourceKey == u"netease") return srcNetease();
    if (sourceKey == u"qq") return srcQQ();
    // A key without a switch of its own counts as enabled. The comparisons above are
    // case-sensitive, so "QQ" also ends here and gives true even while srcQQ is off.
    return true;
}

// This state belongs to the store, so a failed write made through another instance on the same
// store shows here too.
bool AppSettings::saved() const {
    return store_.saved();
}

quint64 AppSettings::refusedChanges() const {
    return store_.refusedChanges();
}

QString AppSettings::lastRefusal() const {
    return store_.lastRefusal();
}
