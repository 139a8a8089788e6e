#pragma once

#include "desktop/ILoginItem.h"

#include <QString>
#include <QStringList>

// Launch at login through an XDG autostart entry ("$XDG_CONFIG_HOME/autostart/murvale.desktop")
// that starts this executable. The desktop asks no one's approval, so the status is enabled
// while the entry starts this executable and notRegistered otherwise.
class LoginItem final : public ILoginItem {
public:
    LoginItem(QString entryPath, QString executablePath);

    static constexpr const char* errorDomain = "LoginItem";
    enum Code { WriteFailed = 1, RemoveFailed = 2, UnusablePath = 3 };

    // "$XDG_CONFIG_HOME/autostart" (default ~/.config/autostart).
    static QString autostartDir();

    Status status() override;
    Result<void> registerItem() override;
    Result<void> unregisterItem() override;

    const QString& entryPath() const { return entryPath_; }

    // One argument as an Exec value holds it: quoted, with the characters that the quoting
    // reserves escaped, then escaped again as a string value.
    static QString execArgument(const QString& argument);
    // The arguments of an Exec value; empty when the value is malformed.
    static QStringList execArguments(const QString& value);

private:
    QString entryPath_;
    QString executablePath_;
};
