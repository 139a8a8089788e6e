#pragma once

#include <QString>

// Typed access to the program's configuration in the standard user defaults. Nothing is cached
// or clamped: readers apply their own limits.
class AppSettings {
public:
    static AppSettings& shared();

    bool serviceEnabled() const;
    void setServiceEnabled(bool value);
    bool rateControlEnabled() const;
    void setRateControlEnabled(bool value);
    bool showDockIcon() const;
    void setShowDockIcon(bool value);
    bool hotkeyEnabled() const;
    void setHotkeyEnabled(bool value);
    bool recommendEnabled() const;
    void setRecommendEnabled(bool value);
    qint64 rotateMinutes() const;
    void setRotateMinutes(qint64 value);
    bool srcMusic() const;
    void setSrcMusic(bool value);
    bool srcNetease() const;
    void setSrcNetease(bool value);
    bool srcQQ() const;
    void setSrcQQ(bool value);
    bool progressiveCover() const;
    void setProgressiveCover(bool value);
    qint64 coverTimeout() const;
    void setCoverTimeout(qint64 value);
    QString screenIP() const;
    void setScreenIP(const QString& value);
    QString screenHost() const;
    void setScreenHost(const QString& value);
    qint64 screenBrightness() const;
    void setScreenBrightness(qint64 value);
    bool launchAtLoginIntent() const;
    void setLaunchAtLoginIntent(bool value);
    bool eqEnabled() const;
    void setEqEnabled(bool value);
    QString eqTemplateId() const;
    void setEqTemplateId(const QString& value);
    bool eqPendingFlat() const;
    void setEqPendingFlat(bool value);

    QString webdavServer() const;
    void setWebdavServer(const QString& value);
    QString webdavPath() const;
    void setWebdavPath(const QString& value);
    QString webdavAccount() const;
    void setWebdavAccount(const QString& value);

    // Whether reports of the player with this source key are handled.
    bool sourceEnabled(const QString& sourceKey) const;

    // Registers the defaults again (tests that swap the defaults store).
    static void registerDefaults();

private:
    AppSettings();
};
