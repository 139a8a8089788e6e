#pragma once

#include "base/Result.h"

#include <QString>

class UserDefaults;

// Each subsystem reads the settings through one of these small views, which AppSettings
// implements: a service names exactly what it reads and writes, and a test can hand it a fake.

// The application's launch and its handling of the players' reports.
class DelegateSettings {
public:
    virtual ~DelegateSettings() = default;
    virtual bool serviceEnabled() const = 0;
    virtual bool showDockIcon() const = 0;
    virtual bool hotkeyEnabled() const = 0;
    virtual bool recommendEnabled() const = 0;
    virtual bool sourceEnabled(const QString& sourceKey) const = 0;
};

class CoverSettings {
public:
    virtual ~CoverSettings() = default;
    virtual bool progressiveCover() const = 0;
    // Seconds.
    virtual qint64 coverTimeout() const = 0;
};

class RecommendSettings {
public:
    virtual ~RecommendSettings() = default;
    virtual bool recommendEnabled() const = 0;
    virtual qint64 rotateMinutes() const = 0;
};

class ScreenSettings {
public:
    virtual ~ScreenSettings() = default;
    virtual QString screenHost() const = 0;
    virtual void setScreenHost(const QString& value) = 0;
    virtual qint64 screenBrightness() const = 0;
    virtual void setScreenBrightness(qint64 value) = 0;
};

class RateSettings {
public:
    virtual ~RateSettings() = default;
    virtual bool rateControlEnabled() const = 0;
};

// The equaliser.
class EqSettings {
public:
    virtual ~EqSettings() = default;
    virtual bool eqEnabled() const = 0;
    virtual void setEqEnabled(bool value) = 0;
    virtual QString eqTemplateId() const = 0;
    virtual void setEqTemplateId(const QString& value) = 0;
    virtual bool eqPendingFlat() const = 0;
    virtual void setEqPendingFlat(bool value) = 0;
};

// Typed access to the program's configuration in a user defaults store (the standard one unless
// given another). Nothing is cached or clamped: readers apply their own limits. Instances hold
// nothing but their store: all those on one store read and write the same values. The settings
// page reads and writes all of it.
class AppSettings final : public DelegateSettings,
                          public CoverSettings,
                          public RecommendSettings,
                          public ScreenSettings,
                          public RateSettings,
                          public EqSettings {
public:
    // On the program's own store.
    AppSettings();
    explicit AppSettings(UserDefaults& store);

    bool serviceEnabled() const override;
    Result<void> setServiceEnabled(bool value);
    bool rateControlEnabled() const override;
    Result<void> setRateControlEnabled(bool value);
    bool showDockIcon() const override;
    Result<void> setShowDockIcon(bool value);
    bool hotkeyEnabled() const override;
    Result<void> setHotkeyEnabled(bool value);
    bool recommendEnabled() const override;
    Result<void> setRecommendEnabled(bool value);
    qint64 rotateMinutes() const override;
    Result<void> setRotateMinutes(qint64 value);
    bool srcMusic() const;
    Result<void> setSrcMusic(bool value);
    bool srcNetease() const;
    Result<void> setSrcNetease(bool value);
    bool srcQQ() const;
    Result<void> setSrcQQ(bool value);
    bool progressiveCover() const override;
    Result<void> setProgressiveCover(bool value);
    qint64 coverTimeout() const override;
    Result<void> setCoverTimeout(qint64 value);
    QString screenIP() const;
    Result<void> setScreenIP(const QString& value);
    QString screenHost() const override;
    void setScreenHost(const QString& value) override;
    qint64 screenBrightness() const override;
    void setScreenBrightness(qint64 value) override;
    bool launchAtLoginIntent() const;
    Result<void> setLaunchAtLoginIntent(bool value);
    bool eqEnabled() const override;
    void setEqEnabled(bool value) override;
    QString eqTemplateId() const override;
    void setEqTemplateId(const QString& value) override;
    bool eqPendingFlat() const override;
    void setEqPendingFlat(bool value) override;

    QString webdavServer() const;
    Result<void> setWebdavServer(const QString& value);
    QString webdavPath() const;
    Result<void> setWebdavPath(const QString& value);
    QString webdavAccount() const;
    Result<void> setWebdavAccount(const QString& value);

    // False while a change was taken but its write failed and it is not on the disk yet.
    bool saved() const;
    // Changes the store refused so far, and why the latest was (see UserDefaults).
    quint64 refusedChanges() const;
    QString lastRefusal() const;

    // Whether reports of the player with this source key are handled.
    bool sourceEnabled(const QString& sourceKey) const override;

private:
    void registerDefaults();

    UserDefaults& store_;
};
