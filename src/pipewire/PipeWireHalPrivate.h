#pragma once

// The inside of PipeWireHal, shared with the sources that add to it.

#include "pipewire/PipeWireHal.h"
#include "pipewire/StreamRouting.h"

#include <QByteArray>
#include <QString>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class RestoreStateWatch;
class TimedWait;

struct PipeWireHal::Impl {
    Impl();
    ~Impl();

    // What readers see. Guarded by `mirrorMutex`, which is never held while taking the loop lock.
    struct Device {
        // The node's client, to tell our own nodes (never devices) from the others.
        std::optional<std::uint32_t> clientId;
        QString name;
        QString description;
        bool running = false;
        std::optional<int> formatRate;
        std::vector<std::pair<double, double>> rateRanges;
        std::optional<bool> mute;
        std::optional<std::vector<float>> channelVolumes;
        // Rises each time a stream that a chain should take starts to play here outside one.
        std::uint32_t newStreams = 0;
    };
    struct Listener {
        AudioObjectID object;
        AudioPropertyAddress address;
        SerialQueue* queue;
        AudioListener block;
        HalStatus lastStatus;
        QByteArray lastValue;
    };
    std::mutex mirrorMutex;
    // Connected, and the first picture of the daemon is complete.
    bool linked = false;
    std::map<AudioObjectID, Device> devices;
    std::optional<QString> defaultSinkName;
    int clockRate = 0;
    int forceRate = 0;
    std::vector<Listener> listeners;
    // The chain's objects as readers see them: process objects (one per client PID), and the
    // taps' and aggregates' texts.
    std::map<std::uint32_t, std::int32_t> clientPids;
    std::map<std::int32_t, AudioObjectID> processIds;
    struct ChainObject {
        QString name;
        QString uid;
    };
    std::map<AudioObjectID, ChainObject> taps;
    std::map<AudioObjectID, ChainObject> aggregates;
    // The node names of the chain's streams, known before their nodes appear.
    std::set<QString> ownNodeNames;
    bool ownClientLocked(const Device& device) const;
    // Whether `name` is one of our own nodes: a chain stream, or a sink of this process.
    bool ownNodeNameLocked(const QString& name) const;

    HalStatus valueLocked(AudioObjectID object, const AudioPropertyAddress& address,
                          QByteArray& value) const;
    // valueLocked by kind of object; the process and chain steps answer nothing for an object
    // that is not theirs.
    HalStatus systemValueLocked(const AudioPropertyAddress& address, QByteArray& value) const;
    std::optional<HalStatus> processValueLocked(AudioObjectID object,
                                                const AudioPropertyAddress& address,
                                                QByteArray& value) const;
    std::optional<HalStatus> chainValueLocked(AudioObjectID object,
                                              const AudioPropertyAddress& address,
                                              QByteArray& value) const;
    HalStatus deviceGlobalValueLocked(const Device& device, std::uint32_t selector,
                                      QByteArray& value) const;
    HalStatus deviceOutputValueLocked(const Device& device, std::uint32_t selector,
                                      QByteArray& value) const;
    // Runs the listeners whose value changed; on the loop thread after every change.
    void changed();

    // The PipeWire side: used on the loop thread, or elsewhere with the loop locked.
    struct Enumeration {
        std::uint32_t paramId = 0;
        std::optional<bool> mute;
        std::optional<std::vector<float>> channelVolumes;
        std::optional<int> rate;
        std::vector<std::pair<double, double>> ranges;
    };
    struct NodeProxy {
        Impl* impl = nullptr;
        std::uint32_t globalId = 0;
        AudioObjectID id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        bool infoSeen = false;
        std::map<std::uint32_t, std::uint32_t> paramFlags;
        // Enumerations under way, by request number, and the newest applied per parameter.
        std::map<int, Enumeration> pending;
        std::map<std::uint32_t, int> applied;
    };
    struct MetadataProxy {
        Impl* impl = nullptr;
        std::uint32_t globalId = 0;
        QString name;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    std::map<std::uint32_t, std::unique_ptr<NodeProxy>> nodes;
    std::map<std::uint32_t, std::unique_ptr<MetadataProxy>> metadata;
    std::map<std::uint64_t, AudioObjectID> idsBySerial;
    AudioObjectID nextId = 2;
    // Core syncs that close enumerations: sync number -> (node global id, request number).
    std::map<int, std::vector<std::pair<std::uint32_t, int>>> closingSyncs;

    // The chain (loop thread, or elsewhere with the loop locked). A tap is a capture stream
    // that playback streams are moved into; an aggregate is a playback stream
    // linked by us to the sink, whose real-time callback runs the IO proc on what the capture
    // holds.
    struct Port {
        std::uint32_t node = 0;
        bool output = false;
        bool monitor = false;
        QString channel;
    };
    std::map<std::uint32_t, Port> ports;
    // Every node, for reading what a target names: global id -> name and serial.
    struct NodeName {
        QString name;
        QByteArray serial;
    };
    std::map<std::uint32_t, NodeName> allNodes;
    // Links by global id: output node -> input node.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> links;
    // Playback streams, bound for their full properties (the registry shows only some).
    struct StreamProxy {
        Impl* impl = nullptr;
        std::uint32_t globalId = 0;
        std::optional<std::uint32_t> client;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        bool infoSeen = false;
        std::map<QByteArray, QByteArray> props;
        // Last judged as wanted by a chain (announced once until it is declined).
        bool wanted = false;
        // Someone removed the stream's own targets from the metadata.
        bool pinLifted = false;
    };
    std::map<std::uint32_t, std::unique_ptr<StreamProxy>> playbackStreams;
    // A stream's own choices of device in the "default" metadata, by subject.
    struct Value {
        QByteArray value;
        QByteArray type;
        bool operator==(const Value&) const = default;
    };
    struct Pins {
        std::optional<Value> object;
        std::optional<Value> node;
    };
    std::map<std::uint32_t, Pins> pins;

    struct RealTime {
        std::atomic<pw_stream*> capture{nullptr};
        pw_stream* playback = nullptr;
        std::atomic<const AudioDeviceIOBlock*> block{nullptr};
        // Set while the callback runs: whoever takes something from it waits until it is 0.
        std::atomic<int> busy{0};
    };
    struct TapRecord {
        ProcessTapDescription description;
        QString nodeName;
        pw_stream* capture = nullptr;
        spa_hook listener{};
    };
    struct AggregateRecord {
        AggregateDeviceDescription description;
        QString nodeName;
        AudioObjectID tap = 0;
        std::uint32_t sinkGlobal = 0;
        pw_stream* playback = nullptr;
        spa_hook listener{};
        std::unique_ptr<RealTime> rt;
        std::vector<pw_proxy*> links;
        AudioDeviceIOProcID started = 0;
        // Streams we moved, with what their keys held before.
        struct Moved {
            Pins before;
            // "target.node" was written by us, to keep the session manager's record.
            bool addedNode = false;
        };
        std::map<std::uint32_t, Moved> moved;
    };
    struct IOProcRecord {
        AudioObjectID aggregate = 0;
        std::unique_ptr<AudioDeviceIOBlock> block;
    };
    std::map<AudioObjectID, std::unique_ptr<TapRecord>> tapRecords;
    std::map<AudioObjectID, std::unique_ptr<AggregateRecord>> aggregateRecords;
    std::map<AudioDeviceIOProcID, IOProcRecord> ioProcs;
    AudioDeviceIOProcID nextProc = 1;

    void onClient(std::uint32_t id, const spa_dict* props);
    void onPort(std::uint32_t id, const spa_dict* props);
    void onPlaybackStream(std::uint32_t id, const spa_dict* props);
    void onStreamInfo(StreamProxy& stream, const pw_node_info* info);
    void onLink(std::uint32_t id, const spa_dict* props);
    // A global went: drops what the chain knew of it. True when it was one of the chain's.
    bool forgetChainGlobal(std::uint32_t id);
    void onTarget(std::uint32_t subject, const char* key, const char* type, const char* value);
    void linkAggregate(AggregateRecord& aggregate);

    // Routing: the facts StreamRouting judges by, gathered from the mirror, and what is done
    // with its answers. Every change of a fact routes the streams it concerns again.
    StreamRouting::Stream routingFacts(const StreamProxy& stream, std::uint32_t sink,
                                       const AggregateRecord* aggregate) const;
    std::optional<std::uint32_t> defaultSinkGlobal();
    void route(std::uint32_t stream);
    void routeAll();
    void moveStream(AggregateRecord& aggregate, std::uint32_t stream);
    // Writes back the keys the stream had, unless someone replaced ours since.
    void giveBack(AggregateRecord& aggregate, std::uint32_t stream);
    void restoreStreams(AggregateRecord& aggregate);
    void writeKey(std::uint32_t subject, const char* key, const std::optional<Value>& value);
    // Writes the stream's "target.node" again, so that the session manager derives its record
    // from it once more after a change of "target.object".
    void reassertNode(std::uint32_t subject, const Value& node);
    // Removes targets that name chain nodes no longer there (left by a run that was killed).
    void sweepStaleTargets();

    // The session manager's saved devices: its state file's text, read off the loop whenever
    // the file changes.
    QByteArray restoreState;
    std::unique_ptr<RestoreStateWatch> stateWatch;

    void stopIO(AggregateRecord& aggregate);
    void destroyAggregate(AudioObjectID id);
    void destroyTap(AudioObjectID id);

    // Connecting.
    std::mutex connectMutex;
    std::optional<double> lastAttempt;
    int startupSync = -1;
    unsigned requests = 0;
    unsigned requestsAtStartupSync = 0;
    bool startupFailed = false;
    std::shared_ptr<TimedWait> startupWait;
    // Metadata writes not yet known to have reached the daemon, and the round trip that
    // makes sure they have (with the loop locked, never on the loop thread).
    bool unflushedWrites = false;
    int flushSync = -1;
    std::shared_ptr<TimedWait> flushWait;
    void flushWrites();
    // Stops the chain's IO, which gives every moved stream back, and flushes.
    void releaseStreams();

    bool ensureLinked();
    bool connect();
    void teardown();

    NodeProxy* nodeById(AudioObjectID id);
    MetadataProxy* metadataNamed(const char* name);
    void enumerate(NodeProxy& node, std::uint32_t paramId, std::vector<int>& requests);
    void closeEnumerations(NodeProxy& node, const std::vector<int>& requests);
    void apply(NodeProxy& node, int request);

    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(std::uint32_t id);
    void onDone(std::uint32_t id, int seq);
    void onError(std::uint32_t id, int res);
    void onNodeInfo(NodeProxy& node, const pw_node_info* info);
    void onNodeParam(NodeProxy& node, int seq, std::uint32_t id, const spa_pod* param);
    void onMetadata(MetadataProxy& md, std::uint32_t subject, const char* key, const char* type,
                    const char* value);
};
