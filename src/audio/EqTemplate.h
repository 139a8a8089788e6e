#pragma once

#include "audio/EqBand.h"

#include <QList>
#include <QString>

struct EqTemplateWire;

// One curve of the equaliser catalogue: a band list per channel.
struct EqTemplate {
    QString id;
    QString name;
    QString intro;
    QString kind = QStringLiteral("hp"); // "hp" or "spk"
    QList<EqBand> L;                     // at most 5
    QList<EqBand> R;                     // at most 5
    bool operator==(const EqTemplate&) const = default;

    // The template as the web service sent it (or as the catalogue cache keeps it).
    static EqTemplate fromWire(const EqTemplateWire& wire);
};
