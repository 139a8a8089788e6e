#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// Where the equaliser's chain wants a playback stream, judged from what the graph and the
// session manager (WirePlumber 0.4) say of it: the stream's targets in the "default" metadata,
// its own properties, the device saved for its kind, and what it is linked to. No PipeWire here:
// the backend gathers these facts whenever one of them changes and acts on the answer.
//
// The rule: a playback stream goes through the chain when it plays on the default device and is
// pinned nowhere else. The session manager reads "target.object" (a serial or a node name)
// before "target.node" (a global id), the metadata before the stream's own properties, and
// "-1" as "follow the default".
namespace StreamRouting {

// A node of the graph, as targets name it.
struct Node {
    std::uint32_t id = 0;
    QByteArray serial;
    QString name;
};

// The graph around one sink: the default device, or the one a chain plays to.
struct Graph {
    std::vector<Node> nodes;
    // The sink's global id.
    std::uint32_t sink = 0;
    // Whether the sink is the default device still.
    bool sinkIsDefault = true;
};

struct Stream {
    // A stream of this program, or of a process the chain leaves out.
    bool own = false;
    // Linked to the sink, and linked to some other device.
    bool onSink = false;
    bool elsewhere = false;
    // Moved into the chain by us and not given back yet.
    bool inChain = false;
    // Its keys in the "default" metadata ("target.object" only when it is not one of ours).
    std::optional<QByteArray> metadataObject;
    std::optional<QByteArray> metadataNode;
    // Its own "target.object" and "node.target" properties.
    std::optional<QByteArray> propertyObject;
    std::optional<QByteArray> propertyNode;
    // Its own keys in the metadata were removed since they were set: it follows the default
    // now, whatever the session manager still keeps saved for its kind.
    bool pinLifted = false;
    // False when the stream asks the session manager not to restore its device.
    bool restoreTarget = true;
    // The device (node name) the session manager saved for the stream's kind, if any.
    std::optional<QString> savedTarget;
};

enum class Decision { move, leave, giveBack };

// The chain's values of "target.object": the names of its nodes.
bool ownTarget(const QByteArray& value);

// The node a target value names: a serial or a name for "target.object", a global id for
// "target.node".
std::optional<std::uint32_t> targetNode(const Graph& graph, const QByteArray& value,
                                        bool serial);

// Whether the stream chose, or was given, a device other than the sink, or one that is gone.
bool pinnedElsewhere(const Stream& stream, const Graph& graph);

// Plays on the default device and is pinned nowhere else: the chain should have it.
bool wanted(const Stream& stream, const Graph& graph);

// Plays somewhere else, or is pinned there, or is ours: the chain should not have it.
bool declined(const Stream& stream, const Graph& graph);

// What a chain on the graph's sink does with the stream: moves it in (only while its IO runs),
// gives it back, or leaves it as it is.
Decision decide(const Stream& stream, const Graph& graph, bool chainRunning);

} // namespace StreamRouting
