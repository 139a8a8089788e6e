#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

// Light or dark, as the desktop asks for it: the colour scheme of the desktop portal when it
// states one, else the lightness of the palette's window colour. Main thread.
//
// A view resolves its own appearance through of(): the dynamic property "appearance" of the view
// or of its nearest parent that has one ("dark", "light" or any other name), else the
// application's. That is how a window keeps a look of its own, and how tests pick one.
class Appearance final : public QObject {
    Q_OBJECT
public:
    enum class Name { light, dark, other };

    // Reads the portal over the session bus.
    static Appearance& shared();
    // Asks the portal on `bus` (tests).
    explicit Appearance(const QDBusConnection& bus);

    // The application's effective appearance is dark.
    bool isDark() const;

    static Name of(const QObject* view);
    static bool isDark(const QObject* view) { return of(view) == Name::dark; }
    static constexpr const char* property = "appearance";

signals:
    // The application's effective appearance flipped between light and dark.
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void settingChanged(const QDBusMessage& message);

private:
    void setScheme(int scheme);
    void recheck();

    // The portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 or -1 (no portal) says
    // nothing.
    int scheme_ = -1;
    bool lastDark_ = false;
};
