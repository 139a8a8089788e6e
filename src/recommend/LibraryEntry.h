#pragma once

#include "recommend/RecItem.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// One album of the recommendation library, as "library.json" stores it.
struct LibraryEntry {
    QString key;
    QString artist;
    QString album;
    QString year;
    QString amURL;
    QString coverKey;
    // "active", "cold" or "suspended", compared exactly.
    QString status;
    double coldUntil = 0;
    qint64 drawnCount = 0;
    // Absent optionals stay absent through a load and a save.
    std::optional<double> protectedUntil;
    std::optional<QString> artistSearch;
    std::optional<QString> albumAlt;

    static inline const QString active = QStringLiteral("active");
    static inline const QString cold = QStringLiteral("cold");
    static inline const QString suspended = QStringLiteral("suspended");

    QJsonObject toJson() const;
    // Nothing when a required key is missing or any key holds a value of the wrong type.
    static std::optional<LibraryEntry> fromJson(const QJsonObject& object);
    // The album as the popover recommends it.
    RecItem recItem() const;

    bool operator==(const LibraryEntry&) const = default;
};
