#pragma once

#include <QList>
#include <QString>

// GET /eq/templates: the equaliser catalogue as it travels. The audio folder turns it into its
// own bands.

// Travels as the array [freq, gain, q, type].
struct EqBandWire {
    double freq = 0;
    double gain = 0;
    double q = 0;
    QString type;
    bool operator==(const EqBandWire&) const = default;
};

struct EqTemplateWire {
    QString id;
    QString name;
    QString intro;
    QString kind = QStringLiteral("hp"); // "hp" or "spk"
    QList<EqBandWire> L;                 // at most 5
    QList<EqBandWire> R;                 // at most 5
    bool operator==(const EqTemplateWire&) const = default;
};

struct EqFetchOutcome {
    enum class Kind { unchanged, full };
    Kind kind = Kind::unchanged;
    QList<EqTemplateWire> templates; // only for full
    QString rev;

    static EqFetchOutcome unchanged(const QString& rev) { return {Kind::unchanged, {}, rev}; }
    static EqFetchOutcome full(const QList<EqTemplateWire>& templates, const QString& rev) {
        return {Kind::full, templates, rev};
    }
    bool operator==(const EqFetchOutcome&) const = default;
};
