#include "pipewire/StreamRouting.h"

namespace StreamRouting {

bool ownTarget(const QByteArray& value) {
    // Every node of our chains is named so.
    return value.startsWith("murvale-vove-");
}

std::optional<std::uint32_t> targetNode(const Graph& graph, const QByteArray& value,
                                        bool serial) {
    bool numeric = false;
    const std::uint32_t number = value.toUInt(&numeric);
    if (numeric) {
        for (const Node& node : graph.nodes) {
            if (serial ? node.serial == value : node.id == number) return node.id;
        }
    }
    const QString name = QString::fromUtf8(value);
    for (const Node& node : graph.nodes) {
        if (node.name == name) return node.id;
    }
    return std::nullopt;
}

bool pinnedElsewhere(const Stream& stream, const Graph& graph) {
    std::optional<QByteArray> object = stream.metadataObject;
    if (object && ownTarget(*object)) object.reset();
    // A key of the stream's own in the metadata decides: the session manager derives its saved
    // device from the key written last, so its state file only lags behind it.
    if (object || stream.metadataNode) {
        const QByteArray& pin = object ? *object : *stream.metadataNode;
        return pin != "-1" && targetNode(graph, pin, bool(object)) != graph.sink;
    }
    std::optional<std::pair<QByteArray, bool>> pin;
    if (stream.propertyObject)
        pin = std::pair(*stream.propertyObject, true);
    else if (stream.propertyNode)
        pin = std::pair(*stream.propertyNode, false);
    if (pin && pin->first != "-1" && targetNode(graph, pin->first, pin->second) != graph.sink)
        return true;
    // A stream we moved has no saved device of its own any more: our key cleared it.
    if (stream.inChain || stream.pinLifted || !stream.restoreTarget || !stream.savedTarget)
        return false;
    // Saved for another device, present or unplugged: the user's choice. Saved for the sink
    // itself without a key in the metadata: moving it would clear the record with nothing to
    // derive it from again.
    return true;
}

bool wanted(const Stream& stream, const Graph& graph) {
    return !stream.own && graph.sinkIsDefault && (stream.onSink || stream.inChain) &&
           !pinnedElsewhere(stream, graph);
}

bool declined(const Stream& stream, const Graph& graph) {
    if (stream.inChain) return false;
    return stream.own || !graph.sinkIsDefault || (stream.elsewhere && !stream.onSink) ||
           pinnedElsewhere(stream, graph);
}

Decision decide(const Stream& stream, const Graph& graph, bool chainRunning) {
    if (stream.own) return Decision::leave;
    if (stream.inChain) {
        if (!chainRunning || !graph.sinkIsDefault) return Decision::giveBack;
        // Someone wrote a device of their own over ours: their choice stands.
        if (stream.metadataObject && !ownTarget(*stream.metadataObject))
            return Decision::giveBack;
        return pinnedElsewhere(stream, graph) ? Decision::giveBack : Decision::leave;
    }
    return chainRunning && wanted(stream, graph) ? Decision::move : Decision::leave;
}

} // namespace StreamRouting
