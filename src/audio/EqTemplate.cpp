/*
 * Builds a catalogue template from its wire form, field by field; both channels go through one
 * helper, which keeps the bands in their order.
 */
#include "audio/EqTemplate.h"

#include "cloud/EqTemplatesWire.h"

namespace {

QList<EqBand> bandsFromWire(const QList<EqBandWire>& wire) {
    QList<EqBand> bands;
    bands.reserve(wire.size());
    for (const EqBandWire& b : wire)
        bands.append({b.freq, b.gain, b.q, b.type});
    return bands;
}

} // namespace

EqTemplate EqTemplate::fromWire(const EqTemplateWire& wire) {
    return {
        wire.id, wire.name, wire.intro, wire.kind, bandsFromWire(wire.L), bandsFromWire(wire.R)};
}
