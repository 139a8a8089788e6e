/*
 * Puts an IO block between playing programs and a sink: a capture stream is the process tap, a
 * playback stream the aggregate device, and one real-time callback carries samples from the first
 * through the block to the second. Stream properties, links and metadata changes end in route,
 * which moves a playback stream into a started chain, gives it back or leaves it. The public calls
 * take the thread loop's lock, with mirrorMutex on top for the device, client, process and
 * own-name maps. A tap comes first, then the aggregate that names it, then an IO proc, then
 * deviceStart; stopping gives the moved streams back.
 */
#include "pipewire/PipeWireHalPrivate.h"
#include "pipewire/StreamRestoreState.h"

#include "pipewire/RestoreStateWatch.h"


#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/keys.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace {

// The keys by which a stream is sent to a node, in the "default" metadata. The session manager
// reads "target.object" as an object serial or a node name, "target.node" as a global id.
constexpr const char* objectKey = "target.object";
constexpr const char* nodeKey = "target.node";
// What a playback stream's description holds that tells where it may play.
constexpr const char* streamKeys[] = {"media.class",      "media.role",  "application.id",
                                      "application.name", "media.name",  "node.name",
                                      "target.object",    "node.target", "state.restore-target"};

// The data pointer is the StreamProxy that onPlaybackStream registers with the listener, so a
// proxy must not be freed while its hook is still attached.
const pw_node_events streamEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = [](void* data, const pw_node_info* info) {
        auto* stream = static_cast<PipeWireHal::Impl::StreamProxy*>(data);
        stream->impl->onStreamInfo(*stream, info);
    };
    return events;
}();

std::int32_t ownPid() {
    static const std::int32_t pid = std::int32_t(::getpid());
    return pid;
}

// A null dictionary and a missing key both give a null string, on which toUInt and toInt report
// failure. The callers use that to tell an absent number from 0.
QString dictValue(const spa_dict* props, const char* key) {
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// Float samples, one buffer a channel, left and right.
const spa_pod* stereoFormat(spa_pod_builder& builder) {
    // The rate stays 0, which the builder leaves out of the format, so it is open to negotiation.
    // The pod lies in the builder's own buffer and is valid only as long as that buffer.
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

// Call this after storing null in `block` or `capture`. All these accesses but the final clearing
// of `busy` are sequentially consistent: a callback that loaded the old pointer had set `busy`
// before the null was stored, so this loop sees it, and a later callback loads null. On return the
// old object is no longer in use and may be destroyed.
void waitWhileBusy(const PipeWireHal::Impl::RealTime& rt) {
    // A callback lasts microseconds; this is no delay, it lets one that is under way finish.
    while (rt.busy.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

// The aggregate's real-time callback: the tap's newest buffer in, the IO proc, the sink out.
void process(void* data) {
    // Driven by the playback stream alone; the capture stream has no callback and is drained here.
    // `busy` must be set before `capture` and `block` are loaded, or waitWhileBusy could return
    // while an old pointer is still in use.
    auto& rt = *static_cast<PipeWireHal::Impl::RealTime*>(data);
    rt.busy.store(1, std::memory_order_seq_cst);
    pw_stream* capture = rt.capture.load(std::memory_order_seq_cst);
    pw_buffer* in = nullptr;
    // Drains the queue and keeps only the last buffer, handing each older one back at once.
    // Buffers that piled up would otherwise be played late, and the capture side would run out of
    // free ones.
    while (capture) {
        pw_buffer* newer = pw_stream_dequeue_buffer(capture);
        if (!newer) break;
        if (in) pw_stream_queue_buffer(capture, in);
        in = newer;
    }
    if (pw_buffer* out = pw_stream_dequeue_buffer(rt.playback)) {
        spa_buffer* ob = out->buffer;
        const std::uint32_t channels = std::min<std::uint32_t>(ob->n_datas, 2);
        // Four bytes a sample, and the smallest channel sets the limit: 8192 bytes hold 2048
        // frames. A request for 1024 lowers that to 1024 frames, or 4096 bytes a channel; a
        // request of 0 means no wish, so the capacity stands.
        std::uint32_t frames = channels ? ob->datas[0].maxsize / 4 : 0;
        for (std::uint32_t c = 1; c < channels; ++c)
            frames = std::min(frames, ob->datas[c].maxsize / 4);
        if (out->requested) frames = std::min<std::uint64_t>(frames, out->requested);

        AudioBuffer outputs[2], inputs[2];
        for (std::uint32_t c = 0; c < channels; ++c)
            outputs[c] = {1, ob->datas[c].data ? frames * 4 : 0, ob->datas[c].data};
        // A channel without captured data is passed as a null pointer with size 0, so the block
        // must look at each input's size and not assume it matches the output's.
        for (std::uint32_t c = 0; c < channels; ++c) {
            inputs[c] = {1, 0, nullptr};
            if (!in || c >= in->buffer->n_datas) continue;
            const spa_data& d = in->buffer->datas[c];
            if (!d.data || !d.chunk) continue;
            // Offset and size come with the buffer and are held inside its memory: with maxsize
            // 4096, offset 1024 and size 4096, the block sees 3072 bytes.
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            inputs[c] = {1, std::min(d.chunk->size, d.maxsize - offset),
                         static_cast<char*>(d.data) + offset};
        }
        const AudioDeviceIOBlock* block = rt.block.load(std::memory_order_seq_cst);
        if (block) {
            (*block)({channels, inputs}, {channels, outputs});
        } else {
            // With no block set, as after stopIO, the output buffer still holds old samples and
            // must be cleared before it is queued.
            for (std::uint32_t c = 0; c < channels; ++c) {
                if (outputs[c].data) std::memset(outputs[c].data, 0, outputs[c].dataByteSize);
            }
        }
        for (std::uint32_t c = 0; c < channels; ++c) {
            // The chunk tells the reader which bytes are valid; without it the samples just
            // written would not be taken at their true length.
            if (!ob->datas[c].chunk) continue;
            ob->datas[c].chunk->offset = 0;
            ob->datas[c].chunk->size = outputs[c].dataByteSize;
            ob->datas[c].chunk->stride = 4;
        }
        pw_stream_queue_buffer(rt.playback, out);
    }
    // The block reads straight from this buffer's memory, so it goes back only after the block has
    // returned.
    if (in) pw_stream_queue_buffer(capture, in);
    // Release order: whoever sees 0 also sees everything this callback did as finished.
    rt.busy.store(0, std::memory_order_release);
}

const pw_stream_events playbackEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = process;
    return events;
}();

// No process callback: the playback stream's callback empties the capture queue, so both ends are
// handled on one thread, in one cycle.
const pw_stream_events captureEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    return events;
}();

// Connects a stream for stereo floats whose callback runs on the real-time thread, inactive
// until IO starts.
bool connectStream(pw_stream* stream, spa_direction direction) {
    // The format lives on this stack frame, which is enough for the connect call. MAP_BUFFERS is
    // what gives process() usable data pointers. There is no autoconnect flag, so connecting makes
    // the node and its ports but no links.
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {stereoFormat(builder)};
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                       PW_STREAM_FLAG_INACTIVE);
    return pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, 1) >= 0;
}

StreamRouting::Graph routingGraph(
    const std::map<std::uint32_t, PipeWireHal::Impl::NodeName>& allNodes, std::uint32_t sink) {
    // The sink is given as a global id, not as an AudioObjectID. Whether it is the default is left
    // to the caller to fill in.
    StreamRouting::Graph graph;
    graph.sink = sink;
    graph.nodes.reserve(allNodes.size());
    for (const auto& [id, node] : allNodes)
        graph.nodes.push_back({id, node.serial, node.name});
    return graph;
}

} // namespace

// Needs mirrorMutex held, since clientPids is read. A device with no known client, or whose client
// has not been seen yet, counts as not ours.
bool PipeWireHal::Impl::ownClientLocked(const Device& device) const {
    if (!device.clientId) return false;
    auto client = clientPids.find(*device.clientId);
    return client != clientPids.end() && client->second == ownPid();
}

// Needs mirrorMutex held. A name is ours if a tap or aggregate registered it when it was made, or
// if a device of that name belongs to a client with our process id.
bool PipeWireHal::Impl::ownNodeNameLocked(const QString& name) const {
    if (ownNodeNames.count(name)) return true;
    return std::any_of(devices.begin(), devices.end(), [&](const auto& device) {
        return device.second.name == name && ownClientLocked(device.second);
    });
}

void PipeWireHal::Impl::onClient(std::uint32_t id, const spa_dict* props) {
    bool ok = false;
    // The daemon's own record of the peer, not what the client says of itself.
    const int pid = dictValue(props, "pipewire.sec.pid").toInt(&ok);
    if (!ok || pid <= 0) return;
    {
        std::lock_guard lock(mirrorMutex);
        clientPids[id] = pid;
        // Several clients can share one process, and they share one process object: the id is
        // given out at the first client and kept for later ones. With pid 4200 behind clients 40
        // and 41, one object stands for both.
        if (!processIds.count(pid)) processIds[pid] = nextId++;
    }
    changed();
}

void PipeWireHal::Impl::onPort(std::uint32_t id, const spa_dict* props) {
    bool ok = false;
    Port port;
    port.node = dictValue(props, PW_KEY_NODE_ID).toUInt(&ok);
    if (!ok) return;
    port.output = dictValue(props, PW_KEY_PORT_DIRECTION) == QLatin1String("out");
    port.monitor = dictValue(props, PW_KEY_PORT_MONITOR) == QLatin1String("true");
    port.channel = dictValue(props, PW_KEY_AUDIO_CHANNEL);
    ports[id] = port;
    // Ports arrive one by one after their node, so each new port is a fresh chance to complete an
    // aggregate's links; linkAggregate returns early until enough of them are known.
    for (auto& [aggregateId, aggregate] : aggregateRecords)
        linkAggregate(*aggregate);
}

void PipeWireHal::Impl::onPlaybackStream(std::uint32_t id, const spa_dict* props) {
    auto stream = std::make_unique<StreamProxy>();
    stream->impl = this;
    stream->globalId = id;
    bool ok = false;
    const std::uint32_t client = dictValue(props, PW_KEY_CLIENT_ID).toUInt(&ok);
    if (ok) stream->client = client;
    stream->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!stream->proxy) return;
    // The listener keeps the raw address. Moving the unique_ptr into the map below does not move
    // the object, so the address stays good until forgetChainGlobal removes the hook.
    pw_proxy_add_object_listener(stream->proxy, &stream->listener, &streamEvents, stream.get());
    ++requests;
    playbackStreams[id] = std::move(stream);
}

void PipeWireHal::Impl::onStreamInfo(StreamProxy& stream, const pw_node_info* info) {
    // An info event without changed properties leaves the earlier ones in place. When they did
    // change, the old set is cleared first, so a key that was dropped does not linger.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
        stream.props.clear();
        for (const char* key : streamKeys) {
            if (const char* value = spa_dict_lookup(info->props, key)) stream.props[key] = value;
        }
    }
    // Set before the call: route ignores a stream whose properties have not been seen.
    stream.infoSeen = true;
    route(stream.globalId);
}

void PipeWireHal::Impl::onLink(std::uint32_t id, const spa_dict* props) {
    bool outOk = false, inOk = false;
    const std::uint32_t output = dictValue(props, PW_KEY_LINK_OUTPUT_NODE).toUInt(&outOk);
    const std::uint32_t input = dictValue(props, PW_KEY_LINK_INPUT_NODE).toUInt(&inOk);
    if (!outOk || !inOk) return;
    // Kept under the link's own id, so its removal can be matched later. Only the output end is
    // routed, as that is where a playback stream sits; for any other node route does nothing.
    links[id] = {output, input};
    route(output);
}

// Called with the id of a global that went away; true means it was one of the kinds kept here. An
// id belongs to one global at a time, so the first map that holds it settles the matter.
bool PipeWireHal::Impl::forgetChainGlobal(std::uint32_t id) {
    bool clientGone = false;
    {
        std::lock_guard lock(mirrorMutex);
        if (auto client = clientPids.find(id); client != clientPids.end()) {
            const std::int32_t pid = client->second;
            clientPids.erase(client);
            // The process object lasts until its last client is gone. The entry must be erased
            // before this search, or the leaving client would find itself.
            const bool others = std::any_of(clientPids.begin(), clientPids.end(),
                                            [pid](const auto& c) { return c.second == pid; });
            if (!others) processIds.erase(pid);
            clientGone = true;
        }
    }
    if (clientGone) {
        changed();
        return true;
    }
    if (ports.erase(id)) return true;
    if (links.erase(id)) return true;
    if (auto stream = playbackStreams.find(id); stream != playbackStreams.end()) {
        // The hook goes first, then the proxy, then the StreamProxy that the hook pointed to.
        spa_hook_remove(&stream->second->listener);
        pw_proxy_destroy(stream->second->proxy);
        playbackStreams.erase(stream);
        // PipeWire reuses global ids. A leftover entry in `moved` or `pins` would be applied to
        // whatever unrelated node gets this id next.
        for (auto& [aggregateId, aggregate] : aggregateRecords)
            aggregate->moved.erase(id);
        pins.erase(id);
        return true;
    }
    return false;
}

// Mirrors one metadata change into `pins`. A null key clears the subject altogether, a null value
// clears one key, and keys other than the two targets are ignored. An entry with neither key set
// is erased, so being in the map means having a pin.
void PipeWireHal::Impl::onTarget(std::uint32_t subject, const char* key, const char* type,
                                 const char* value) {
    // A "target.object" that names a chain node is our doing, not a choice made for the stream, so
    // it does not count as its own pin.
    auto owned = [](const Pins& pin) {
        return pin.node || (pin.object && !StreamRouting::ownTarget(pin.object->value));
    };
    // Must be worked out before the change is applied, as a lifted pin shows only in the step from
    // having one to having none.
    const bool hadOwn = pins.count(subject) && owned(pins[subject]);
    if (!key) {
        pins.erase(subject);
    } else {
        const bool object = std::strcmp(key, objectKey) == 0;
        if (!object && std::strcmp(key, nodeKey) != 0) return;
        std::optional<Value> now;
        if (value) now = Value{QByteArray(value), QByteArray(type ? type : "")};
        Pins& pin = pins[subject];
        (object ? pin.object : pin.node) = now;
        if (!pin.object && !pin.node) pins.erase(subject);
    }
    // A pin taken away (as pipewire-pulse does for a move to the default device): the session
    // manager's file may keep the old device for the stream's kind, but this stream follows the
    // default.
    auto stream = playbackStreams.find(subject);
    if (stream != playbackStreams.end() && hadOwn) {
        const bool hasOwn = pins.count(subject) && owned(pins[subject]);
        if (!hasOwn) stream->second->pinLifted = true;
    }
    route(subject);
}


// Gathers what StreamRouting needs to judge one stream against one sink. With an aggregate, its
// tap's exclusions and its own moved streams count; with null, exclusions are left out and a move
// into whichever chain counts as being in one.
StreamRouting::Stream PipeWireHal::Impl::routingFacts(const StreamProxy& stream,
                                                      std::uint32_t sink,
                                                      const AggregateRecord* aggregate) const {
    StreamRouting::Stream facts;
    {
        std::lock_guard lock(const_cast<std::mutex&>(mirrorMutex));
        auto client = stream.client ? clientPids.find(*stream.client) : clientPids.end();
        if (client != clientPids.end()) {
            // Our own streams never: the chain would hear itself.
            facts.own = client->second == ownPid();
            auto tap = aggregate ? tapRecords.find(aggregate->tap) : tapRecords.end();
            if (tap != tapRecords.end()) {
                // Excluded processes are listed by process object, so the client's pid is
                // translated first. A match is reported as `own`, which keeps the stream out in
                // the same way as our own streams.
                for (AudioObjectID excluded : tap->second->description.excludedProcesses) {
                    auto process = processIds.find(client->second);
                    if (process != processIds.end() && process->second == excluded)
                        facts.own = true;
                }
            }
        }
    }
    // A stream may have several links, and both flags can be set at once. A link to a chain node
    // sets neither; a link to a node not yet known counts as elsewhere.
    for (const auto& [id, link] : links) {
        if (link.first != stream.globalId) continue;
        if (link.second == sink) {
            facts.onSink = true;
        } else if (auto node = allNodes.find(link.second);
                   node == allNodes.end() ||
                   !StreamRouting::ownTarget(node->second.name.toUtf8())) {
            facts.elsewhere = true;
        }
    }
    if (aggregate) {
        facts.inChain = aggregate->moved.count(stream.globalId) > 0;
    } else {
        facts.inChain = std::any_of(aggregateRecords.begin(), aggregateRecords.end(),
                                    [&](const auto& a) {
                                        return a.second->moved.count(stream.globalId) > 0;
                                    });
    }
    if (auto found = pins.find(stream.globalId); found != pins.end()) {
        if (found->second.object) facts.metadataObject = found->second.object->value;
        if (found->second.node) facts.metadataNode = found->second.node->value;
    }
    auto prop = [&](const char* key) -> std::optional<QByteArray> {
        auto found = stream.props.find(key);
        if (found == stream.props.end()) return std::nullopt;
        return found->second;
    };
    facts.propertyObject = prop("target.object");
    facts.propertyNode = prop("node.target");
    facts.pinLifted = stream.pinLifted;
    // An absent property counts as true; only the literal text "false" turns the saved target off.
    facts.restoreTarget = prop("state.restore-target") != QByteArray("false");
    if (facts.restoreTarget)
        facts.savedTarget = StreamRestoreState::savedTarget(
            restoreState, StreamRestoreState::keyFor(stream.props));
    return facts;
}

// Returns the registry's global id, as links and targets use, by way of the device record that
// holds the name. Devices of our own process are passed over, so a chain is not taken for the
// default sink.
std::optional<std::uint32_t> PipeWireHal::Impl::defaultSinkGlobal() {
    std::lock_guard lock(mirrorMutex);
    if (!defaultSinkName) return std::nullopt;
    for (const auto& [globalId, node] : nodes) {
        auto device = devices.find(node->id);
        if (device != devices.end() && device->second.name == *defaultSinkName &&
            !ownClientLocked(device->second))
            return globalId;
    }
    return std::nullopt;
}

// Safe to call for an id that is no playback stream, or one still without properties: it returns
// at once. Each aggregate decides for itself first; the count of new streams comes after, so that
// it sees the result of those moves.
void PipeWireHal::Impl::route(std::uint32_t streamId) {
    auto found = playbackStreams.find(streamId);
    if (found == playbackStreams.end() || !found->second->infoSeen) return;
    StreamProxy& stream = *found->second;
    const std::optional<std::uint32_t> defaultSink = defaultSinkGlobal();
    for (auto& [aggregateId, aggregate] : aggregateRecords) {
        StreamRouting::Graph graph = routingGraph(allNodes, aggregate->sinkGlobal);
        // With no default sink the optional is empty and the comparison is false.
        graph.sinkIsDefault = defaultSink == aggregate->sinkGlobal;
        const auto facts = routingFacts(stream, aggregate->sinkGlobal, aggregate.get());
        switch (StreamRouting::decide(facts, graph, aggregate->started != 0)) {
        case StreamRouting::Decision::move:
            moveStream(*aggregate, streamId);
            break;
        case StreamRouting::Decision::giveBack:
            giveBack(*aggregate, streamId);
            break;
        case StreamRouting::Decision::leave:
            break;
        }
    }
    // Whatever runs the sink, a stream that should be filtered and starts to play outside a
    // chain is news to whoever starts chains. One given back at a stop is no news: it was
    // wanted before.
    if (!defaultSink) return;
    const StreamRouting::Graph graph = routingGraph(allNodes, *defaultSink);
    // Gathered afresh, because a move above has changed `pins` and `moved`.
    const auto facts = routingFacts(stream, *defaultSink, nullptr);
    if (StreamRouting::declined(facts, graph)) stream.wanted = false;
    // The exchange runs only for a wanted stream and marks it, so each change to wanted is counted
    // at most once. A stream moved straight into a running chain is marked too but returns through
    // inChain; after the stop the mark is still set and nothing is counted. Only a declined stream
    // clears the mark and can be news again.
    if (!StreamRouting::wanted(facts, graph) || std::exchange(stream.wanted, true) ||
        facts.inChain)
        return;
    auto node = nodes.find(*defaultSink);
    if (node == nodes.end()) return;
    {
        std::lock_guard lock(mirrorMutex);
        auto device = devices.find(node->second->id);
        if (device == devices.end()) return;
        ++device->second.newStreams;
    }
    changed();
}

void PipeWireHal::Impl::routeAll() {
    std::vector<std::uint32_t> streams;
    // The ids are copied first, so no iterator into playbackStreams is held while route runs.
    for (const auto& [id, stream] : playbackStreams)
        streams.push_back(id);
    for (std::uint32_t stream : streams)
        route(stream);
}

// Writes one target key, or removes it when the value is empty. Without the "default" metadata
// nothing is sent and `pins` stays as it was, so the mirror does not claim a write that never went
// out.
void PipeWireHal::Impl::writeKey(std::uint32_t subject, const char* key,
                                 const std::optional<Value>& value) {
    MetadataProxy* md = metadataNamed("default");
    if (!md) return;
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(md->proxy), subject, key,
                             value && !value->type.isEmpty() ? value->type.constData() : nullptr,
                             value ? value->value.constData() : nullptr);
    // The stop and destroy calls for aggregates and IO procs run flushWrites before they unlock.
    unflushedWrites = true;
    // Known at once, ahead of the daemon's echo, for the next decision.
    Pins& pin = pins[subject];
    (std::strcmp(key, objectKey) == 0 ? pin.object : pin.node) = value;
    if (!pin.object && !pin.node) pins.erase(subject);
}

void PipeWireHal::Impl::reassertNode(std::uint32_t subject, const Value& node) {
    // The daemon passes on no write that leaves a value as it is: remove it, then write it.
    writeKey(subject, nodeKey, std::nullopt);
    writeKey(subject, nodeKey, node);
}

void PipeWireHal::Impl::moveStream(AggregateRecord& aggregate, std::uint32_t stream) {
    auto tap = tapRecords.find(aggregate.tap);
    if (tap == tapRecords.end() || !metadataNamed("default")) return;
    // Remembers the pins as they were, for giveBack. A "target.object" that already names a chain
    // node is dropped from the record, since giving the stream back to it would send it into a
    // chain again.
    AggregateRecord::Moved record;
    if (auto found = pins.find(stream); found != pins.end()) record.before = found->second;
    if (record.before.object && StreamRouting::ownTarget(record.before.object->value))
        record.before.object.reset();
    // Known as moved before the writes, whose echoes route the stream again.
    aggregate.moved[stream] = record;
    // A node name: the session manager links the stream to it, while its record of the stream
    // (which reads "target.object" as a serial) finds no node and stores nothing.
    writeKey(stream, objectKey, Value{tap->second->nodeName.toUtf8(), "Spa:String"});
    // A stream that chose the sink keeps that choice on record: the record is derived from
    // the key written last, so "target.node" names the sink after the move.
    if (record.before.node) {
        reassertNode(stream, *record.before.node);
    } else if (record.before.object && record.before.object->value != "-1") {
        // Say the stream had "target.object" 57 and the sink's global id is 34: the object key now
        // names the tap, the node key becomes 34 and addedNode is set. giveBack later removes the
        // 34 and writes 57 back.
        writeKey(stream, nodeKey, Value{QByteArray::number(aggregate.sinkGlobal), "Spa:Id"});
        // Set through the map, because `record` was copied into it before the writes.
        aggregate.moved[stream].addedNode = true;
    }
}

void PipeWireHal::Impl::giveBack(AggregateRecord& aggregate, std::uint32_t stream) {
    auto moved = aggregate.moved.find(stream);
    if (moved == aggregate.moved.end()) return;
    // Copied, since erasing the entry destroys the original. The entry goes before any early
    // return, which restoreStreams relies on.
    const AggregateRecord::Moved record = moved->second;
    aggregate.moved.erase(moved);
    if (!playbackStreams.count(stream)) return;
    Pins now;
    if (auto found = pins.find(stream); found != pins.end()) now = found->second;
    // Someone sent the stream elsewhere over our key: their choice stands.
    if (!now.object || !StreamRouting::ownTarget(now.object->value)) return;
    const Value added{QByteArray::number(aggregate.sinkGlobal), "Spa:Id"};
    // Removed only while it still holds the value we wrote. If someone changed the node key from
    // 34 to 50 in the meantime, 50 stays.
    if (record.addedNode && now.node && now.node->value == added.value) {
        writeKey(stream, nodeKey, std::nullopt);
        now.node.reset();
    }
    // Puts back the earlier object key, or removes the key if there was none.
    writeKey(stream, objectKey, record.before.object);
    // The record follows the key written last: the stream's own "target.node", as it stands
    // now (the one it had, or one the user wrote since).
    if (!record.before.object && now.node) reassertNode(stream, *now.node);
}

void PipeWireHal::Impl::restoreStreams(AggregateRecord& aggregate) {
    // Ends because giveBack erases the entry it is given on each call, even when it writes
    // nothing. Taking the first entry anew each time avoids an iterator into a map that shrinks.
    while (!aggregate.moved.empty())
        giveBack(aggregate, aggregate.moved.begin()->first);
}

void PipeWireHal::Impl::sweepStaleTargets() {
    // A copy, because writeKey changes `pins` during the loop.
    const auto all = pins;
    for (const auto& [subject, pin] : all) {
        if (!pin.object || !StreamRouting::ownTarget(pin.object->value)) continue;
        const QString name = QString::fromUtf8(pin.object->value);
        // Only a target whose node is missing from allNodes is removed. The node list must
        // therefore be filled before this runs, or the target of a living chain would look stale.
        const bool alive = std::any_of(allNodes.begin(), allNodes.end(),
                                       [&](const auto& node) { return node.second.name == name; });
        if (alive) continue;
        writeKey(subject, objectKey, std::nullopt);
        if (pin.node) reassertNode(subject, *pin.node);
    }
}

// Makes the links once, when everything needed is there, and otherwise returns to be tried again.
// It runs at creation and after each new port; a filled `links` list ends the attempts.
void PipeWireHal::Impl::linkAggregate(AggregateRecord& aggregate) {
    if (!aggregate.links.empty() || !aggregate.playback || !core) return;
    const std::uint32_t node = pw_stream_get_node_id(aggregate.playback);
    if (node == SPA_ID_INVALID) return;
    std::vector<std::pair<std::uint32_t, const Port*>> outputs, inputs;
    for (const auto& [id, port] : ports) {
        // Monitor ports are outputs as well, so they are ruled out here; on the sink's side the
        // direction is enough.
        if (port.node == node && port.output && !port.monitor) outputs.emplace_back(id, &port);
        if (port.node == aggregate.sinkGlobal && !port.output) inputs.emplace_back(id, &port);
    }
    // Both channel ports must be known first. Linking with one would fill `links` and leave the
    // second channel unconnected.
    if (outputs.size() < 2 || inputs.empty()) return;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& [outputId, output] = outputs[i];
        auto input = std::find_if(inputs.begin(), inputs.end(), [&](const auto& candidate) {
            return candidate.second->channel == output->channel;
        });
        // No input carries this channel name, so it is chosen by position. A sink with a single
        // mono input gets both: 0 % 1 and 1 % 1 are 0, and the two channels are mixed there.
        if (input == inputs.end()) input = inputs.begin() + std::ptrdiff_t(i % inputs.size());
        pw_properties* props = pw_properties_new(nullptr, nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", node);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outputId);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", aggregate.sinkGlobal);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", input->first);
        // Gone with this process, whatever way it ends.
        pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
        auto* link = static_cast<pw_proxy*>(pw_core_create_object(
            core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (link) aggregate.links.push_back(link);
    }
}

// The order matters. The block is taken away and the last callback awaited, so the caller may free
// the block; then the streams go back to where they played, and only then do the two nodes go
// inactive, so no stream is left on a stopped tap. Does nothing if IO is not running.
void PipeWireHal::Impl::stopIO(AggregateRecord& aggregate) {
    if (!aggregate.started) return;
    aggregate.rt->block.store(nullptr, std::memory_order_seq_cst);
    waitWhileBusy(*aggregate.rt);
    restoreStreams(aggregate);
    if (auto tap = tapRecords.find(aggregate.tap); tap != tapRecords.end())
        pw_stream_set_active(tap->second->capture, false);
    pw_stream_set_active(aggregate.playback, false);
    aggregate.started = 0;
}

void PipeWireHal::Impl::destroyAggregate(AudioObjectID id) {
    auto found = aggregateRecords.find(id);
    if (found == aggregateRecords.end()) return;
    AggregateRecord& aggregate = *found->second;
    stopIO(aggregate);
    // Links go before the stream whose ports they join.
    for (pw_proxy* link : aggregate.links)
        pw_proxy_destroy(link);
    spa_hook_remove(&aggregate.listener);
    // Takes the stream off the real-time thread before it returns.
    pw_stream_destroy(aggregate.playback);
    // Frees the blocks of this aggregate's IO procs. stopIO has already taken the running one from
    // the callback.
    std::erase_if(ioProcs, [id](const auto& proc) { return proc.second.aggregate == id; });
    std::lock_guard lock(mirrorMutex);
    ownNodeNames.erase(aggregate.nodeName);
    aggregates.erase(id);
    // Last, as this frees the RealTime data that the playback callback used until its stream was
    // destroyed.
    aggregateRecords.erase(found);
}

void PipeWireHal::Impl::destroyTap(AudioObjectID id) {
    auto found = tapRecords.find(id);
    if (found == tapRecords.end()) return;
    for (auto& [aggregateId, aggregate] : aggregateRecords) {
        if (aggregate->tap != id) continue;
        // The aggregate outlives its tap: its callback then finds no capture stream and passes
        // empty inputs. The stream may be destroyed only once no callback still holds a buffer of
        // it.
        aggregate->rt->capture.store(nullptr, std::memory_order_seq_cst);
        waitWhileBusy(*aggregate->rt);
    }
    spa_hook_remove(&found->second->listener);
    pw_stream_destroy(found->second->capture);
    std::lock_guard lock(mirrorMutex);
    ownNodeNames.erase(found->second->nodeName);
    taps.erase(id);
    tapRecords.erase(found);
}

bool PipeWireHal::supportsProcessTaps() {
    return true;
}

HalStatus PipeWireHal::createProcessTap(const ProcessTapDescription& description,
                                        AudioObjectID& tap) {
    tap = AudioObjects::none;
    if (!d->ensureLinked()) return HalStatuses::notRunning;
    const QString uuid = description.uuid.toString(QUuid::WithoutBraces);
    pw_thread_loop_lock(d->loop);
    // The connection may have dropped between ensureLinked and taking the lock, so it is checked
    // again here.
    if (!d->core) {
        pw_thread_loop_unlock(d->loop);
        return HalStatuses::notRunning;
    }
    auto record = std::make_unique<Impl::TapRecord>();
    record->description = description;
    // A name of its own each time: a target left by a run that died names a node that never
    // comes back.
    record->nodeName = QStringLiteral("murvale-vove-") + uuid;
    const QByteArray name = record->nodeName.toUtf8();
    const QByteArray text = description.name.toUtf8();
    // A capture stream, not a sink: the session manager picks the default sink and source among
    // the sink, source and duplex nodes only, whatever their priorities, so this node can never
    // become either. A playback stream still reaches it through a "target.object" naming it.
    // Linked only by those moves, never to a source.
    record->capture = pw_stream_new(
        d->core, text.constData(),
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Stream/Input/Audio",
                          PW_KEY_NODE_NAME, name.constData(), PW_KEY_NODE_DESCRIPTION,
                          text.constData(), SPA_KEY_AUDIO_POSITION, "FL,FR",
                          PW_KEY_NODE_AUTOCONNECT, "false", nullptr));
    if (!record->capture) {
        pw_thread_loop_unlock(d->loop);
        return HalStatuses::unspecified;
    }
    pw_stream_add_listener(record->capture, &record->listener, &captureEvents, nullptr);
    if (!connectStream(record->capture, PW_DIRECTION_INPUT)) {
        // Nothing is in the maps yet, so undoing takes only the hook and the stream, in that
        // order.
        spa_hook_remove(&record->listener);
        pw_stream_destroy(record->capture);
        pw_thread_loop_unlock(d->loop);
        return HalStatuses::unspecified;
    }
    tap = d->nextId++;
    {
        std::lock_guard lock(d->mirrorMutex);
        // The UID is published in upper case, the form createAggregateDevice compares with.
        d->taps[tap] = {description.name, uuid.toUpper()};
        d->ownNodeNames.insert(record->nodeName);
    }
    d->tapRecords[tap] = std::move(record);
    pw_thread_loop_unlock(d->loop);
    return HalStatuses::ok;
}

HalStatus PipeWireHal::destroyProcessTap(AudioObjectID tap) {
    pw_thread_loop_lock(d->loop);
    // Asked beforehand, because destroyTap returns nothing and passes over an unknown id silently.
    const bool known = d->tapRecords.count(tap) > 0;
    d->destroyTap(tap);
    pw_thread_loop_unlock(d->loop);
    return known ? HalStatuses::ok : HalStatuses::badObject;
}

HalStatus PipeWireHal::createAggregateDevice(const AggregateDeviceDescription& description,
                                             AudioObjectID& device) {
    device = AudioObjects::none;
    if (!d->ensureLinked()) return HalStatuses::notRunning;
    // One tap exactly, as the callback reads from a single capture stream.
    if (description.taps.size() != 1) return HalStatuses::illegalOperation;
    pw_thread_loop_lock(d->loop);
    auto unlockWith = [this](HalStatus status) {
        pw_thread_loop_unlock(d->loop);
        return status;
    };
    if (!d->core) return unlockWith(HalStatuses::notRunning);
    AudioObjectID tapId = AudioObjects::none;
    for (const auto& [id, tap] : d->tapRecords) {
        // An exact comparison: the caller must give the UID in upper case and without braces.
        if (tap->description.uuid.toString(QUuid::WithoutBraces).toUpper() ==
            description.taps[0].uid)
            tapId = id;
    }
    std::optional<AudioObjectID> sink;
    {
        std::lock_guard lock(d->mirrorMutex);
        // The main sub-device is matched by device name. Devices of our own process are skipped,
        // so an aggregate is not made to play into our own node.
        for (const auto& [id, candidate] : d->devices) {
            if (candidate.name == description.mainSubDevice && !d->ownClientLocked(candidate))
                sink = id;
        }
    }
    Impl::NodeProxy* sinkNode = sink ? d->nodeById(*sink) : nullptr;
    if (tapId == AudioObjects::none || !sinkNode) return unlockWith(HalStatuses::badObject);

    auto record = std::make_unique<Impl::AggregateRecord>();
    record->description = description;
    record->tap = tapId;
    record->sinkGlobal = sinkNode->globalId;
    record->rt = std::make_unique<Impl::RealTime>();
    record->rt->capture = d->tapRecords[tapId]->capture;
    // Takes the part after the last dot in lower case: a UID ending in ".C1F0" gives a node name
    // ending in "c1f0".
    record->nodeName =
        QStringLiteral("murvale-vove-out-") + description.uid.section(u'.', -1).toLower();
    const QByteArray name = record->nodeName.toUtf8();
    const QByteArray text = description.name.toUtf8();
    record->playback = pw_stream_new(
        d->core, text.constData(),
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                          PW_KEY_NODE_NAME, name.constData(), PW_KEY_NODE_DESCRIPTION,
                          text.constData(), SPA_KEY_AUDIO_POSITION, "FL,FR",
                          // Linked by us to the sink it was made for, and nowhere else.
                          PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
                          nullptr));
    if (!record->playback) return unlockWith(HalStatuses::unspecified);
    record->rt->playback = record->playback;
    // The callback gets the RealTime object, not the record. It has its own heap address, which
    // stays the same when the record moves into the map.
    pw_stream_add_listener(record->playback, &record->listener, &playbackEvents, record->rt.get());
    if (!connectStream(record->playback, PW_DIRECTION_OUTPUT)) {
        spa_hook_remove(&record->listener);
        pw_stream_destroy(record->playback);
        return unlockWith(HalStatuses::unspecified);
    }
    device = d->nextId++;
    {
        std::lock_guard lock(d->mirrorMutex);
        d->aggregates[device] = {description.name, description.uid};
        d->ownNodeNames.insert(record->nodeName);
    }
    // The node often has no id this early; the call then returns without links and onPort tries
    // again once the ports appear.
    d->linkAggregate(*record);
    d->aggregateRecords[device] = std::move(record);
    return unlockWith(HalStatuses::ok);
}

HalStatus PipeWireHal::destroyAggregateDevice(AudioObjectID device) {
    pw_thread_loop_lock(d->loop);
    const bool known = d->aggregateRecords.count(device) > 0;
    d->destroyAggregate(device);
    d->flushWrites();
    pw_thread_loop_unlock(d->loop);
    return known ? HalStatuses::ok : HalStatuses::badObject;
}

HalStatus PipeWireHal::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                      AudioDeviceIOProcID& proc) {
    proc = 0;
    // An empty function would throw when called on the real-time thread.
    if (!block) return HalStatuses::illegalOperation;
    pw_thread_loop_lock(d->loop);
    HalStatus status = HalStatuses::badObject;
    if (d->aggregateRecords.count(device)) {
        proc = d->nextProc++;
        // Held by pointer, so that the address the callback loads does not change with the map.
        // Only aggregates take IO procs; another device's id gives badObject and proc 0.
        d->ioProcs[proc] = {device, std::make_unique<AudioDeviceIOBlock>(std::move(block))};
        status = HalStatuses::ok;
    }
    pw_thread_loop_unlock(d->loop);
    return status;
}

HalStatus PipeWireHal::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
    pw_thread_loop_lock(d->loop);
    HalStatus status = HalStatuses::badObject;
    auto found = d->ioProcs.find(proc);
    if (found != d->ioProcs.end() && found->second.aggregate == device) {
        // A running block must be stopped before its entry is erased, or the callback could call a
        // freed function.
        if (auto aggregate = d->aggregateRecords.find(device);
            aggregate != d->aggregateRecords.end() && aggregate->second->started == proc)
            d->stopIO(*aggregate->second);
        d->ioProcs.erase(found);
        status = HalStatuses::ok;
    }
    d->flushWrites();
    pw_thread_loop_unlock(d->loop);
    return status;
}

HalStatus PipeWireHal::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
    // What the session manager saved, fresh for the first routing, read before the lock.
    const QByteArray state = RestoreStateWatch::read();
    pw_thread_loop_lock(d->loop);
    d->restoreState = state;
    auto aggregate = d->aggregateRecords.find(device);
    auto found = d->ioProcs.find(proc);
    HalStatus status = HalStatuses::ok;
    if (aggregate == d->aggregateRecords.end() || found == d->ioProcs.end() ||
        found->second.aggregate != device) {
        status = HalStatuses::badObject;
    } else if (aggregate->second->started && aggregate->second->started != proc) {
        // One IO proc at a time for an aggregate. Starting the one already running succeeds and
        // changes nothing.
        status = HalStatuses::illegalOperation;
    } else if (!aggregate->second->started) {
        Impl::AggregateRecord& record = *aggregate->second;
        // The block is in place before the streams become active, so the first callback already
        // has it. `started` is set before routeAll, because route passes it to the decision and
        // would otherwise treat the chain as stopped.
        record.rt->block.store(found->second.block.get(), std::memory_order_seq_cst);
        record.started = proc;
        d->routeAll();
        if (auto tap = d->tapRecords.find(record.tap); tap != d->tapRecords.end())
            pw_stream_set_active(tap->second->capture, true);
        pw_stream_set_active(record.playback, true);
    }
    pw_thread_loop_unlock(d->loop);
    return status;
}

HalStatus PipeWireHal::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
    pw_thread_loop_lock(d->loop);
    auto aggregate = d->aggregateRecords.find(device);
    HalStatus status = HalStatuses::ok;
    // A known proc that is not the running one gives ok and stops nothing, so stopping twice is
    // harmless.
    if (aggregate == d->aggregateRecords.end() || !d->ioProcs.count(proc))
        status = HalStatuses::badObject;
    else if (aggregate->second->started == proc)
        d->stopIO(*aggregate->second);
    d->flushWrites();
    pw_thread_loop_unlock(d->loop);
    return status;
}
