/*
 * Keeps a local mirror of a PipeWire daemon's sinks, default sink and clock rates, and answers
 * property reads, writes and change listeners from it. Daemon events arrive on the loop thread,
 * collect in per-node records and reach the mirror under mirrorMutex, after which changed()
 * compares what each listener last saw. Reads take only mirrorMutex once connected; writes go to
 * the daemon under the loop lock and show in the mirror when the daemon announces them. Where both
 * locks are needed the loop lock comes first. The first read or write opens the connection, and a
 * lost one is torn down and opened again by a later call.
 */
#include "pipewire/PipeWireHalPrivate.h"
#include "pipewire/RestoreStateWatch.h"

#include "base/Clock.h"
#include "base/Dispatch.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <spa/param/audio/format.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A slow daemon may take this long to describe itself before the first read.
constexpr double startupSeconds = 2.0;
// Reconnection attempts are at least this far apart, so a missing daemon costs little per read.
constexpr double retrySeconds = 3.0;
// The longest the end waits for the daemon to take the last writes.
constexpr double flushSeconds = 1.0;

// onNodeInfo reads just these parameters. An id added here also needs a case in onNodeParam and in
// apply, or its answers are requested and then dropped.
constexpr std::uint32_t watchedParams[] = {SPA_PARAM_Props, SPA_PARAM_Format, SPA_PARAM_EnumFormat};

bool isWatched(std::uint32_t paramId) {
    return std::find(std::begin(watchedParams), std::end(watchedParams), paramId) !=
           std::end(watchedParams);
}

// Copies the bytes, so the result does not depend on the source staying alive.
QByteArray bytesOf(const void* data, std::size_t size) {
    return QByteArray(static_cast<const char*>(data), qsizetype(size));
}

// The static type of the argument fixes the size a reader must provide. That is why callers cast
// first: a rate is passed as double and gives 8 bytes, a flag as uint32_t and gives 4.
template <class T> QByteArray bytesOf(const T& value) {
    return bytesOf(&value, sizeof(T));
}

// Fixed-size values must be read whole; lists and texts may be read in part.
bool readableInPart(std::uint32_t selector) {
    return selector == AudioSelectors::devices ||
           selector == AudioSelectors::availableNominalSampleRates ||
           selector == AudioSelectors::deviceUID || selector == AudioSelectors::name ||
           selector == AudioSelectors::processObjects || selector == AudioSelectors::tapUID;
}

// A null dictionary and a missing key both give an empty string, so callers can compare or convert
// the result without a check.
QString dictText(const spa_dict* props, const char* key) {
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// Zero stands for no usable rate: null, text that is no number, and zero or negative numbers all
// end there. " 48000 " gives 48000, "48k" gives 0.
int rateValue(const char* text) {
    if (!text) return 0;
    bool ok = false;
    const int rate = QByteArray(text).trimmed().toInt(&ok);
    return ok && rate > 0 ? rate : 0;
}

// Fills only what the object carries. A field left unset here stays empty in the Enumeration, and
// apply then empties it in the mirror too.
void parseProps(const spa_pod* param, PipeWireHal::Impl::Enumeration& e) {
    if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
    auto* object = reinterpret_cast<spa_pod_object*>(const_cast<spa_pod*>(param));
    spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        if (prop->key == SPA_PROP_mute) {
            bool mute = false;
            if (spa_pod_get_bool(&prop->value, &mute) == 0) e.mute = mute;
        } else if (prop->key == SPA_PROP_channelVolumes) {
            float volumes[SPA_AUDIO_MAX_CHANNELS];
            // The copy stops at the size of the local array. A count of zero, as for an array of
            // another element type, leaves channelVolumes unset instead of storing an empty list.
            const std::uint32_t n =
                spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes, SPA_AUDIO_MAX_CHANNELS);
            if (n > 0) e.channelVolumes = std::vector<float>(volumes, volumes + n);
        }
    }
}

// The returned pointer points into param, so it may be used only while the event that delivered
// param is running.
const spa_pod* rateProperty(const spa_pod* param) {
    if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format)) return nullptr;
    const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_rate);
    return prop ? &prop->value : nullptr;
}

void parseFormat(const spa_pod* param, PipeWireHal::Impl::Enumeration& e) {
    const spa_pod* value = rateProperty(param);
    if (!value) return;
    std::uint32_t n = 0, choice = 0;
    // A plain value and a choice are unwrapped alike: a plain rate gives n = 1, and for a choice
    // the first entry is its default.
    const spa_pod* values = spa_pod_get_values(value, &n, &choice);
    std::int32_t rate = 0;
    if (n >= 1 && spa_pod_get_int(values, &rate) == 0 && rate > 0) e.rate = rate;
}

// Appends instead of replacing, because a node may answer one request with several formats, each
// bringing its own rates. A single rate is stored as a range with equal ends.
void parseEnumFormat(const spa_pod* param, PipeWireHal::Impl::Enumeration& e) {
    const spa_pod* value = rateProperty(param);
    if (!value) return;
    std::uint32_t n = 0, choice = 0;
    const spa_pod* values = spa_pod_get_values(value, &n, &choice);
    // The body is read below as an array of int32_t, so the type and size must be settled first.
    if (n == 0 || values->type != SPA_TYPE_Int || values->size < sizeof(std::int32_t)) return;
    const auto* v = static_cast<const std::int32_t*>(SPA_POD_BODY_CONST(values));
    switch (choice) {
    case SPA_CHOICE_None:
        e.ranges.emplace_back(v[0], v[0]);
        break;
    // The values are default, minimum, maximum, and for a step also the increment, which is not
    // kept. {48000, 44100, 192000} becomes the range 44100 to 192000.
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
        if (n >= 3) e.ranges.emplace_back(v[1], v[2]);
        break;
    // {48000, 44100, 48000} adds 44100 and 48000, the default being listed again among the
    // alternatives. A lone value has no alternatives after it, so it is taken itself.
    case SPA_CHOICE_Enum:
        // The first value is the default; the alternatives follow it.
        for (std::uint32_t i = n > 1 ? 1 : 0; i < n; ++i)
            e.ranges.emplace_back(v[i], v[i]);
        break;
    default:
        break;
    }
}

// The data pointer is the Impl given to pw_core_add_listener. Callbacks not set here stay null
// from the empty initialiser, and PipeWire skips those.
const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = [](void* data, std::uint32_t id, int seq) {
        static_cast<PipeWireHal::Impl*>(data)->onDone(id, seq);
    };
    events.error = [](void* data, std::uint32_t id, int, int res, const char*) {
        static_cast<PipeWireHal::Impl*>(data)->onError(id, res);
    };
    return events;
}();

const pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
        static_cast<PipeWireHal::Impl*>(data)->onGlobal(id, type, props);
    };
    events.global_remove = [](void* data, std::uint32_t id) {
        static_cast<PipeWireHal::Impl*>(data)->onGlobalRemove(id);
    };
    return events;
}();

// Here the data pointer is the NodeProxy, which leads back to its Impl. The listener keeps that
// raw address, so a proxy record must not move or be freed before its hook is removed; holding it
// by unique_ptr keeps the address fixed when the map changes.
const pw_node_events nodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = [](void* data, const pw_node_info* info) {
        auto* node = static_cast<PipeWireHal::Impl::NodeProxy*>(data);
        node->impl->onNodeInfo(*node, info);
    };
    events.param = [](void* data, int seq, std::uint32_t id, std::uint32_t, std::uint32_t,
                      const spa_pod* param) {
        auto* node = static_cast<PipeWireHal::Impl::NodeProxy*>(data);
        node->impl->onNodeParam(*node, seq, id, param);
    };
    return events;
}();

const pw_metadata_events metadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = [](void* data, std::uint32_t subject, const char* key, const char* type,
                         const char* value) {
        auto* md = static_cast<PipeWireHal::Impl::MetadataProxy*>(data);
        md->impl->onMetadata(*md, subject, key, type, value);
        return 0;
    };
    return events;
}();

// Every connection of the process, so that one still open when the program quits (it keeps its
// services to the end and does not wait for the chain's stop) still gives the streams back.
// Never destroyed: it is used while the process ends.
struct LiveHals {
    // Guards the set, and is held for the whole of a release so that no entry can be destroyed
    // while its streams are being given back.
    std::mutex mutex;
    std::set<PipeWireHal::Impl*> all;
};
LiveHals& liveHals() {
    static auto* hals = new LiveHals;
    return *hals;
}

// Runs on the loop thread once the dispatch that asked for it is over.
int deferredTeardown(spa_loop*, bool, std::uint32_t, const void*, size_t, void* data) {
    static_cast<PipeWireHal::Impl*>(data)->teardown();
    return 0;
}

} // namespace

// The destructor takes itself out of the set under the same mutex, so each Impl met here stays
// alive until its releaseStreams returns. The loop lock is taken inside this mutex; code holding a
// loop lock must therefore not ask for it.
void PipeWireHal::releaseAllStreams() {
    std::lock_guard lock(liveHals().mutex);
    for (PipeWireHal::Impl* impl : liveHals().all)
        impl->releaseStreams();
}

PipeWireHal::Impl::Impl() {
    // pw_init is needed once per process, before any other PipeWire call, however many instances
    // are made and from whichever threads.
    static std::once_flag initOnce;
    std::call_once(initOnce, [] {
        pw_init(nullptr, nullptr);
        liveHals();
    });
    {
        std::lock_guard lock(liveHals().mutex);
        liveHals().all.insert(this);
    }
    // The callback uses loop, which is created just below; the watch is not started before onDone
    // has seen a complete startup. restoreState changes only under the loop lock, and unchanged
    // text is dropped so that streams are not routed again for nothing.
    stateWatch = std::make_unique<RestoreStateWatch>([this](const QByteArray& text) {
        pw_thread_loop_lock(loop);
        if (text != restoreState) {
            restoreState = text;
            routeAll();
        }
        pw_thread_loop_unlock(loop);
    });
    loop = pw_thread_loop_new("murvale-pipewire", nullptr);
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    // Only the thread starts here. No connection is made until ensureLinked is called.
    pw_thread_loop_start(loop);
}

// The order matters. Leaving the live set first keeps releaseAllStreams away from a dying object.
// Streams are released while the connection still stands, since their writes must be sent over it.
// The loop thread is stopped before the context and the loop it runs on are destroyed.
PipeWireHal::Impl::~Impl() {
    {
        std::lock_guard lock(liveHals().mutex);
        liveHals().all.erase(this);
    }
    // Nothing queues reads once the watch is gone; those queued run while the loop stands.
    pw_thread_loop_lock(loop);
    stateWatch->stop();
    pw_thread_loop_unlock(loop);
    stateWatch.reset();
    releaseStreams();
    pw_thread_loop_lock(loop);
    teardown();
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (context) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
}

void PipeWireHal::Impl::releaseStreams() {
    // Streams still in the chain get their entries back before the connection goes.
    pw_thread_loop_lock(loop);
    // Stops the aggregates but leaves their records in place; teardown is what destroys those.
    for (auto& [id, aggregate] : aggregateRecords)
        stopIO(*aggregate);
    flushWrites();
    pw_thread_loop_unlock(loop);
}

// Call with the loop lock held exactly once. The lock is recursive, so with a second level held
// the unlock below would not let the loop thread run, and the wait would last its full time.
void PipeWireHal::Impl::flushWrites() {
    // A closing connection drops what it has not sent, and a process that ends right after a
    // stop would take the streams' entries with it: wait until the daemon has them.
    if (!unflushedWrites || !core || pw_thread_loop_in_thread(loop)) return;
    // Cleared before the lock is let go, so a mark set by another thread during the wait is kept
    // for the next flush.
    unflushedWrites = false;
    auto wait = std::make_shared<TimedWait>(flushSeconds);
    flushWait = wait;
    // The daemon handles messages in order, so its answer to this sync means the earlier writes
    // have arrived. The wait and the number are both set under the loop lock, before onDone can
    // look at them.
    flushSync = pw_core_sync(core, PW_ID_CORE, 0);
    pw_thread_loop_unlock(loop);
    // The result is not used: a daemon that stays silent costs flushSeconds and the shutdown goes
    // on.
    wait->wait();
    pw_thread_loop_lock(loop);
    flushWait.reset();
}

// Returns at once when linked, and otherwise lets one thread at a time try to connect. May block
// for up to startupSeconds, and must not run on the loop thread, which has to deliver the answers
// being waited for.
bool PipeWireHal::Impl::ensureLinked() {
    {
        std::lock_guard lock(mirrorMutex);
        if (linked) return true;
    }
    std::lock_guard connecting(connectMutex);
    {
        // Another thread may have connected while this one waited for connectMutex.
        std::lock_guard lock(mirrorMutex);
        if (linked) return true;
    }
    const double now = Clock::monotonic();
    // After an attempt at 100.0 s, a call at 102.0 s fails at once and one at 103.0 s tries again.
    // The last condition lets an attempt through if the clock reads earlier than the stored time,
    // which would otherwise block retries until it caught up.
    if (lastAttempt && now - *lastAttempt < retrySeconds && now >= *lastAttempt) return false;
    // Marks the start of the attempt, so time spent waiting for startup counts towards the gap.
    // lastAttempt is guarded by connectMutex.
    lastAttempt = now;
    return connect();
}

// Opens the connection, then waits until onDone finds the picture complete. On every failure after
// the connection was opened it tears down again, so a half-filled mirror is never reported as
// linked.
bool PipeWireHal::Impl::connect() {
    if (!context) return false;
    pw_thread_loop_lock(loop);
    if (core) teardown();
    core = pw_context_connect(context, nullptr, 0);
    if (!core) {
        pw_thread_loop_unlock(loop);
        return false;
    }
    // A restarted daemon may number its serials from the start again, so the old pairs would give
    // a new device an old number. nextId keeps counting, which keeps the numbers of the earlier
    // connection out of use.
    idsBySerial.clear();
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    // The lock taken above is still held, so no event can be handled before the wait, the baseline
    // and the sync number are all in place.
    auto wait = std::make_shared<TimedWait>(startupSeconds);
    startupWait = wait;
    startupFailed = false;
    requestsAtStartupSync = requests;
    startupSync = pw_core_sync(core, PW_ID_CORE, 0);
    // The loop thread needs the lock to handle the daemon's answers.
    pw_thread_loop_unlock(loop);

    const bool answered = wait->wait();
    pw_thread_loop_lock(loop);
    startupWait.reset();
    // The connection may have ended between the signal and taking the lock again, so linked is
    // read once more rather than trusting the answer alone.
    bool ok = answered && !startupFailed;
    if (ok) {
        std::lock_guard lock(mirrorMutex);
        ok = linked;
    }
    if (!ok) teardown();
    pw_thread_loop_unlock(loop);
    return ok;
}

// Needs the loop lock. The first two loops rely on destroyAggregate and destroyTap taking their
// record out of the map. Hooks are removed before their proxies are destroyed, and both before the
// records holding them are freed, so no event can reach a freed record. The core goes last because
// the proxies belong to it.
void PipeWireHal::Impl::teardown() {
    // The chain's streams and links belong to this connection: they go with it.
    while (!aggregateRecords.empty())
        destroyAggregate(aggregateRecords.begin()->first);
    while (!tapRecords.empty())
        destroyTap(tapRecords.begin()->first);
    ioProcs.clear();
    if (stateWatch) stateWatch->stop();
    ports.clear();
    for (auto& [id, stream] : playbackStreams) {
        spa_hook_remove(&stream->listener);
        pw_proxy_destroy(stream->proxy);
    }
    playbackStreams.clear();
    pins.clear();
    allNodes.clear();
    links.clear();
    for (auto& [id, node] : nodes) {
        spa_hook_remove(&node->listener);
        pw_proxy_destroy(node->proxy);
    }
    nodes.clear();
    for (auto& [id, md] : metadata) {
        spa_hook_remove(&md->listener);
        pw_proxy_destroy(md->proxy);
    }
    metadata.clear();
    closingSyncs.clear();
    if (registry) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
    }
    if (core) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
    }
    // Ends a connect() that is still waiting, as a failure, instead of letting it sit out the
    // whole of startupSeconds.
    if (startupWait) {
        startupFailed = true;
        startupWait->signal();
    }
    {
        // From here reads return notRunning. The listeners are kept: changed() below tells them of
        // the new status, and they take part again after a reconnection.
        std::lock_guard lock(mirrorMutex);
        linked = false;
        devices.clear();
        clientPids.clear();
        processIds.clear();
        defaultSinkName.reset();
        clockRate = 0;
        forceRate = 0;
    }
    changed();
}

// The map is keyed by the daemon's global id, while callers hold our number, hence the search. The
// pointer is good only while the loop lock is held, since a removal frees the record.
PipeWireHal::Impl::NodeProxy* PipeWireHal::Impl::nodeById(AudioObjectID id) {
    for (auto& [globalId, node] : nodes) {
        if (node->id == id) return node.get();
    }
    return nullptr;
}

PipeWireHal::Impl::MetadataProxy* PipeWireHal::Impl::metadataNamed(const char* name) {
    for (auto& [globalId, md] : metadata) {
        if (md->name == QLatin1String(name)) return md.get();
    }
    return nullptr;
}

// A node can pass through both halves: the first hands playback streams on, the second records
// every node's name and serial and then goes further only for sinks. Clients, ports and links are
// finished after the first half.
void PipeWireHal::Impl::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        onClient(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        onPort(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        onLink(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 &&
               dictText(props, PW_KEY_MEDIA_CLASS) == QLatin1String("Stream/Output/Audio")) {
        onPlaybackStream(id, props);
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        allNodes[id] = {dictText(props, PW_KEY_NODE_NAME),
                        dictText(props, PW_KEY_OBJECT_SERIAL).toUtf8()};
        if (dictText(props, PW_KEY_MEDIA_CLASS) != QLatin1String("Audio/Sink")) return;
        bool hasSerial = false;
        const std::uint64_t serial = dictText(props, PW_KEY_OBJECT_SERIAL).toULongLong(&hasSerial);
        auto node = std::make_unique<NodeProxy>();
        node->impl = this;
        node->globalId = id;
        // Our numbers follow the daemon's serials, which it never reuses, and are never reused
        // themselves: a record or a token made for one device cannot reach another.
        auto known = hasSerial ? idsBySerial.find(serial) : idsBySerial.end();
        // A serial already seen gets its old number back, and a new one takes the next. A node
        // without a serial cannot be recognised again, so it gets a fresh number each time.
        node->id = known != idsBySerial.end() ? known->second : nextId++;
        if (hasSerial) idsBySerial[serial] = node->id;
        node->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!node->proxy) return;
        pw_proxy_add_object_listener(node->proxy, &node->listener, &nodeEvents, node.get());
        // Counted so that onDone asks for another round: the answers to this binding come after
        // the sync already under way.
        ++requests;
        {
            std::lock_guard lock(mirrorMutex);
            // The mirror is keyed by our number, unlike nodes. The entry has to exist before the
            // node's first info event, because onNodeInfo and apply look it up and do not create
            // it.
            Device& device = devices[node->id];
            bool hasClient = false;
            const std::uint32_t client = dictText(props, PW_KEY_CLIENT_ID).toUInt(&hasClient);
            if (hasClient) device.clientId = client;
            device.name = dictText(props, PW_KEY_NODE_NAME);
            device.description = dictText(props, PW_KEY_NODE_DESCRIPTION);
        }
        nodes[id] = std::move(node);
        changed();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const QString name = dictText(props, PW_KEY_METADATA_NAME);
        // These two are handled and no others, because onMetadata takes whatever is not "default"
        // to be "settings".
        if (name != QLatin1String("default") && name != QLatin1String("settings")) return;
        auto md = std::make_unique<MetadataProxy>();
        md->impl = this;
        md->globalId = id;
        md->name = name;
        md->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!md->proxy) return;
        pw_proxy_add_object_listener(md->proxy, &md->listener, &metadataEvents, md.get());
        ++requests;
        metadata[id] = std::move(md);
    }
}

void PipeWireHal::Impl::onGlobalRemove(std::uint32_t id) {
    allNodes.erase(id);
    // A true result means the id belonged to the chain's own bookkeeping and needs nothing more
    // here.
    if (forgetChainGlobal(id)) return;
    if (auto it = nodes.find(id); it != nodes.end()) {
        // Copied out first, as erasing the node frees the record it is read from.
        const AudioObjectID deviceId = it->second->id;
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        nodes.erase(it);
        {
            std::lock_guard lock(mirrorMutex);
            devices.erase(deviceId);
        }
        changed();
    } else if (auto md = metadata.find(id); md != metadata.end()) {
        const QString name = md->second->name;
        spa_hook_remove(&md->second->listener);
        pw_proxy_destroy(md->second->proxy);
        metadata.erase(md);
        {
            // With the metadata object gone its values are unknown again: no default sink, or both
            // rates back to zero.
            std::lock_guard lock(mirrorMutex);
            if (name == QLatin1String("default")) {
                defaultSinkName.reset();
            } else {
                clockRate = 0;
                forceRate = 0;
            }
        }
        changed();
    }
}

// Each answer is matched by number to the sync that asked for it: a flush, a batch of parameter
// reads, or the startup.
void PipeWireHal::Impl::onDone(std::uint32_t id, int seq) {
    if (id != PW_ID_CORE) return;
    if (seq == flushSync && flushWait) flushWait->signal();
    if (auto closing = closingSyncs.find(seq); closing != closingSyncs.end()) {
        // Moved out and erased first, so the batch is handled once and the loop below does not
        // depend on the map entry.
        const auto batch = std::move(closing->second);
        closingSyncs.erase(closing);
        for (const auto& [globalId, request] : batch) {
            // The node may have been removed since its reads were requested.
            if (auto node = nodes.find(globalId); node != nodes.end())
                apply(*node->second, request);
        }
        changed();
    }
    // Starting from a count of 0, binding three objects makes it 3 and asks for a second round; if
    // their infos start six reads it becomes 9 and asks for a third; with the count still 9,
    // startup is complete. The syncs that close those reads were sent before the third round's, so
    // their values are already in the mirror when linked is set.
    if (seq == startupSync && startupWait) {
        // Binding and enumerating answer in later messages: sync again until a round asked for
        // nothing new, and the picture is complete.
        if (requests != requestsAtStartupSync) {
            requestsAtStartupSync = requests;
            startupSync = pw_core_sync(core, PW_ID_CORE, 0);
            return;
        }
        startupSync = -1;
        // Before anything of ours is made or moved.
        sweepStaleTargets();
        stateWatch->start(pw_thread_loop_get_loop(loop));
        {
            std::lock_guard lock(mirrorMutex);
            linked = true;
        }
        startupWait->signal();
        // Listeners kept from an earlier connection learn here that values can be read again.
        changed();
    }
}

void PipeWireHal::Impl::onError(std::uint32_t id, int res) {
    // Only the connection's own end matters here; a refused write has already been reported as
    // sent, and the read-back tells the caller.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    pw_loop_invoke(pw_thread_loop_get_loop(loop), deferredTeardown, 0, nullptr, 0, false, this);
}

// Asks for all values of one parameter and opens an empty record for them, which onNodeParam
// fills. The record stays out of the mirror until closeEnumerations' sync is answered. The number
// is added to started for that later step.
void PipeWireHal::Impl::enumerate(NodeProxy& node, std::uint32_t paramId,
                                  std::vector<int>& started) {
    // The answers carry the number the call returns, which rises with every request.
    const int request = pw_node_enum_params(reinterpret_cast<pw_node*>(node.proxy), 0, paramId, 0,
                                            UINT32_MAX, nullptr);
    // A refused request gets no record, so nothing waits for it and the mirror keeps its old
    // value.
    if (request < 0) return;
    node.pending[request].paramId = paramId;
    started.push_back(request);
    ++requests;
}

// Parameter answers carry no end mark. A sync sent after the requests is answered after them, so
// its answer shows that the lists are whole. One sync serves the batch, and global ids are stored
// instead of pointers because the node may be gone by then.
void PipeWireHal::Impl::closeEnumerations(NodeProxy& node, const std::vector<int>& started) {
    if (started.empty()) return;
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    auto& batch = closingSyncs[seq];
    for (int request : started)
        batch.emplace_back(node.globalId, request);
}

// Moves a finished read into the mirror in one step under the mirror lock, so readers never see
// half a list. A value missing from the answers clears the old one.
void PipeWireHal::Impl::apply(NodeProxy& node, int request) {
    auto it = node.pending.find(request);
    if (it == node.pending.end()) return;
    Enumeration e = std::move(it->second);
    node.pending.erase(it);
    int& newest = node.applied[e.paramId];
    // If request 15 for a parameter has been applied, a late request 12 is dropped, so older
    // values cannot overwrite newer ones.
    if (request < newest) return;
    newest = request;
    std::lock_guard lock(mirrorMutex);
    auto device = devices.find(node.id);
    if (device == devices.end()) return;
    switch (e.paramId) {
    case SPA_PARAM_Props:
        device->second.mute = e.mute;
        device->second.channelVolumes = e.channelVolumes;
        break;
    case SPA_PARAM_Format:
        device->second.formatRate = e.rate;
        break;
    case SPA_PARAM_EnumFormat:
        device->second.rateRanges = e.ranges;
        break;
    }
}

void PipeWireHal::Impl::onNodeInfo(NodeProxy& node, const pw_node_info* info) {
    std::vector<int> started;
    if (info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) {
        for (std::uint32_t i = 0; i < info->n_params; ++i) {
            const spa_param_info& param = info->params[i];
            if (!isWatched(param.id)) continue;
            auto seen = node.paramFlags.find(param.id);
            // A changed parameter toggles its serial bit; read it again.
            if (seen != node.paramFlags.end() && seen->second == param.flags) continue;
            node.paramFlags[param.id] = param.flags;
            if (param.flags & SPA_PARAM_INFO_READ) {
                enumerate(node, param.id, started);
            } else {
                // Nothing to read: the parameter is empty now.
                const int request = node.applied[param.id] + 1;
                node.pending[request].paramId = param.id;
                apply(node, request);
            }
        }
    }
    {
        std::lock_guard lock(mirrorMutex);
        auto device = devices.find(node.id);
        if (device != devices.end()) {
            // An info event does not have to carry properties, and a missing key keeps the text
            // already known.
            if (info->props && spa_dict_lookup(info->props, PW_KEY_NODE_NAME))
                device->second.name = dictText(info->props, PW_KEY_NODE_NAME);
            if (info->props && spa_dict_lookup(info->props, PW_KEY_NODE_DESCRIPTION))
                device->second.description = dictText(info->props, PW_KEY_NODE_DESCRIPTION);
            device->second.running = info->state == PW_NODE_STATE_RUNNING;
        }
    }
    node.infoSeen = true;
    // Sent after the reads it has to close; the order of the messages is what makes its answer
    // mean they are complete.
    closeEnumerations(node, started);
    changed();
}

// May run several times for one request, each call adding to the same record. Answers with an
// unknown number, or for another parameter than the one asked for, are ignored.
void PipeWireHal::Impl::onNodeParam(NodeProxy& node, int seq, std::uint32_t id,
                                    const spa_pod* param) {
    auto it = node.pending.find(seq);
    if (it == node.pending.end() || it->second.paramId != id || !param) return;
    switch (id) {
    case SPA_PARAM_Props:
        parseProps(param, it->second);
        break;
    case SPA_PARAM_Format:
        parseFormat(param, it->second);
        break;
    case SPA_PARAM_EnumFormat:
        parseEnumFormat(param, it->second);
        break;
    }
}

void PipeWireHal::Impl::onMetadata(MetadataProxy& md, std::uint32_t subject, const char* key,
                                   const char* type, const char* value) {
    // Entries about other subjects describe single objects, such as the target of a stream. Only
    // the "default" metadata is followed for those.
    if (subject != PW_ID_CORE) {
        if (md.name == QLatin1String("default")) onTarget(subject, key, type, value);
        return;
    }
    {
        std::lock_guard lock(mirrorMutex);
        if (md.name == QLatin1String("default")) {
            // A null key means that all properties of the subject were cleared.
            if (!key) {
                defaultSinkName.reset();
            } else if (std::strcmp(key, "default.audio.sink") == 0) {
                QString name;
                // A null value means the property was removed. That, broken JSON and an object
                // without a name all leave the name empty, which resets the default below.
                if (value) {
                    const QJsonObject object = QJsonDocument::fromJson(value).object();
                    name = object.value(QStringLiteral("name")).toString();
                }
                // A default that names a node of ours is no device to follow: the last real
                // one stays the default, so the chain is not torn down by its own node.
                if (name.isEmpty())
                    defaultSinkName.reset();
                else if (!ownNodeNameLocked(name))
                    defaultSinkName = name;
            }
        } else {
            if (!key) {
                clockRate = 0;
                forceRate = 0;
            } else if (std::strcmp(key, "clock.rate") == 0) {
                clockRate = rateValue(value);
            } else if (std::strcmp(key, "clock.force-rate") == 0) {
                forceRate = rateValue(value);
            }
        }
    }
    // Called after the block, because changed() takes the mirror lock itself.
    changed();
    // Which device streams follow may have changed.
    if (md.name == QLatin1String("default")) routeAll();
}

// The caller holds mirrorMutex. The checks go from the general to the particular: connection,
// element, system object, process, tap or aggregate, then device. An empty optional means the
// number is not of that kind and the next is tried. value counts only when the status is ok.
HalStatus PipeWireHal::Impl::valueLocked(AudioObjectID object, const AudioPropertyAddress& address,
                                         QByteArray& value) const {
    if (!linked) return HalStatuses::notRunning;
    if (address.element != 0) return HalStatuses::unknownProperty;
    if (object == AudioObjects::system) return systemValueLocked(address, value);
    if (const auto status = processValueLocked(object, address, value)) return *status;
    if (const auto status = chainValueLocked(object, address, value)) return *status;
    auto it = devices.find(object);
    // A device of our own client is answered as if it did not exist, matching the device list,
    // which leaves it out.
    if (it == devices.end() || ownClientLocked(it->second)) return HalStatuses::badObject;
    const Device& device = it->second;
    if (address.scope == AudioScopes::global)
        return deviceGlobalValueLocked(device, address.selector, value);
    if (address.scope == AudioScopes::output)
        return deviceOutputValueLocked(device, address.selector, value);
    return HalStatuses::unknownProperty;
}

HalStatus PipeWireHal::Impl::systemValueLocked(const AudioPropertyAddress& address,
                                               QByteArray& value) const {
    if (address.scope != AudioScopes::global) return HalStatuses::unknownProperty;
    // With no default known, or none of the devices matching it, the answer is still ok and
    // carries AudioObjects::none.
    if (address.selector == AudioSelectors::defaultOutputDevice) {
        AudioObjectID id = AudioObjects::none;
        for (const auto& [deviceId, device] : devices) {
            if (defaultSinkName && device.name == *defaultSinkName && !ownClientLocked(device))
                id = deviceId;
        }
        value = bytesOf(id);
        return HalStatuses::ok;
    }
    if (address.selector == AudioSelectors::devices) {
        // The ids are packed one after another with no count; a reader divides the size by the
        // size of an id. No devices gives an empty value with status ok.
        value.clear();
        for (const auto& [deviceId, device] : devices) {
            if (!ownClientLocked(device)) value += bytesOf(deviceId);
        }
        return HalStatuses::ok;
    }
    if (address.selector == AudioSelectors::processObjects) {
        value.clear();
        for (const auto& [pid, processId] : processIds)
            value += bytesOf(processId);
        return HalStatuses::ok;
    }
    return HalStatuses::unknownProperty;
}

// Returns nothing when the number is no process, so valueLocked goes on looking; a process asked
// for anything but its pid ends the search with unknownProperty.
std::optional<HalStatus> PipeWireHal::Impl::processValueLocked(AudioObjectID object,
                                                               const AudioPropertyAddress& address,
                                                               QByteArray& value) const {
    for (const auto& [pid, processId] : processIds) {
        if (processId != object) continue;
        if (address.selector != AudioSelectors::processPID) return HalStatuses::unknownProperty;
        value = bytesOf(pid);
        return HalStatuses::ok;
    }
    return std::nullopt;
}

// Taps and aggregates share one kind of record and differ here only in the selector for their uid.
// A tap asked for deviceUID therefore gets unknownProperty.
std::optional<HalStatus> PipeWireHal::Impl::chainValueLocked(AudioObjectID object,
                                                             const AudioPropertyAddress& address,
                                                             QByteArray& value) const {
    for (const auto* chain : {&taps, &aggregates}) {
        auto found = chain->find(object);
        if (found == chain->end()) continue;
        if (address.selector == AudioSelectors::name) {
            value = found->second.name.toUtf8();
            return HalStatuses::ok;
        }
        const std::uint32_t uidSelector =
            chain == &taps ? AudioSelectors::tapUID : AudioSelectors::deviceUID;
        if (address.selector == uidSelector) {
            value = found->second.uid.toUtf8();
            return HalStatuses::ok;
        }
        return HalStatuses::unknownProperty;
    }
    return std::nullopt;
}

HalStatus PipeWireHal::Impl::deviceGlobalValueLocked(const Device& device, std::uint32_t selector,
                                                     QByteArray& value) const {
    switch (selector) {
    case AudioSelectors::nominalSampleRate: {
        // A running sink reports its own format, an idle one the rate it would get. With clock
        // 48000 and force 96000, an idle sink gives 96000 and one running at 44100 gives 44100;
        // without a forced rate the idle one gives 48000. A running sink whose format is not known
        // is treated as idle.
        int rate = clockRate;
        if (device.running && device.formatRate)
            rate = *device.formatRate;
        else if (forceRate > 0)
            rate = forceRate;
        value = bytesOf(double(rate));
        return HalStatuses::ok;
    }
    case AudioSelectors::availableNominalSampleRates:
        value.clear();
        // Each range is two doubles, low then high, so two ranges take 32 bytes.
        for (const auto& [low, high] : device.rateRanges) {
            const double range[2] = {low, high};
            value += bytesOf(range, sizeof range);
        }
        return HalStatuses::ok;
    // The node name serves as the uid, and it is also what the default sink is matched by; the
    // text meant for people is the description, given for the name selector.
    case AudioSelectors::deviceUID:
        value = device.name.toUtf8();
        return HalStatuses::ok;
    case AudioSelectors::name:
        value = device.description.toUtf8();
        return HalStatuses::ok;
    case AudioSelectors::deviceIsRunningSomewhere:
        value = bytesOf(std::uint32_t(device.running ? 1 : 0));
        return HalStatuses::ok;
    case AudioSelectors::newStreams:
        value = bytesOf(device.newStreams);
        return HalStatuses::ok;
    }
    return HalStatuses::unknownProperty;
}

// A sink that has not reported a mute flag or channel volumes gets unknownProperty, which
// hasProperty turns into false.
HalStatus PipeWireHal::Impl::deviceOutputValueLocked(const Device& device, std::uint32_t selector,
                                                     QByteArray& value) const {
    if (selector == AudioSelectors::mute && device.mute) {
        value = bytesOf(std::uint32_t(*device.mute ? 1 : 0));
        return HalStatuses::ok;
    }
    if (selector == AudioSelectors::volumeScalar && device.channelVolumes &&
        !device.channelVolumes->empty()) {
        // One number stands for all channels: the loudest. The stored volumes are linear and the
        // scalar is their cube root, so 0.125 and 0.064 read as 0.5. setPropertyData cubes on the
        // way back.
        const float loudest =
            *std::max_element(device.channelVolumes->begin(), device.channelVolumes->end());
        value = bytesOf(float(std::cbrt(std::max(0.0f, loudest))));
        return HalStatuses::ok;
    }
    return HalStatuses::unknownProperty;
}

// Call without the mirror lock. It can be called after any event, however small, since a listener
// hears of it only if its own status or value differs from the last one stored.
void PipeWireHal::Impl::changed() {
    std::lock_guard lock(mirrorMutex);
    for (Listener& listener : listeners) {
        QByteArray value;
        const HalStatus status = valueLocked(listener.object, listener.address, value);
        if (status == listener.lastStatus && value == listener.lastValue) continue;
        listener.lastStatus = status;
        listener.lastValue = value;
        // Submitted under the mirror lock: once a listener is removed nothing more is sent to it.
        listener.queue->async(
            [block = listener.block, address = listener.address] { (*block)({address}); });
    }
}

PipeWireHal::PipeWireHal() : d(std::make_unique<Impl>()) {}

PipeWireHal::~PipeWireHal() = default;

// Asking may itself open the connection, and so may block for as long as the startup wait.
bool PipeWireHal::connected() {
    return d->ensureLinked();
}

// The result of ensureLinked is not needed here, as valueLocked answers notRunning when there is
// no link. The value is built in full only to learn whether it exists.
bool PipeWireHal::hasProperty(AudioObjectID object, const AudioPropertyAddress& address) {
    d->ensureLinked();
    std::lock_guard lock(d->mirrorMutex);
    QByteArray value;
    return d->valueLocked(object, address, value) == HalStatuses::ok;
}

// On failure size is left as it was.
HalStatus PipeWireHal::getPropertyDataSize(AudioObjectID object,
                                           const AudioPropertyAddress& address,
                                           std::uint32_t& size) {
    d->ensureLinked();
    std::lock_guard lock(d->mirrorMutex);
    QByteArray value;
    const HalStatus status = d->valueLocked(object, address, value);
    if (status == HalStatuses::ok) size = std::uint32_t(value.size());
    return status;
}

// ioSize holds the room in data on the way in and the bytes written on the way out; a failure
// leaves it unchanged. With two rate ranges (32 bytes) and room for 16, the first range is
// returned with status ok. A sample rate with room for 4 gives badPropertySize, since part of a
// double means nothing.
HalStatus PipeWireHal::getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                       std::uint32_t& ioSize, void* data) {
    d->ensureLinked();
    std::lock_guard lock(d->mirrorMutex);
    QByteArray value;
    const HalStatus status = d->valueLocked(object, address, value);
    if (status != HalStatuses::ok) return status;
    if (ioSize < std::uint32_t(value.size()) && !readableInPart(address.selector))
        return HalStatuses::badPropertySize;
    ioSize = std::min(ioSize, std::uint32_t(value.size()));
    if (ioSize > 0) std::memcpy(data, value.constData(), ioSize);
    return HalStatuses::ok;
}

// An ok status means the request was sent, not that the device took it: the mirror is not touched
// here and follows when the daemon reports the change.
HalStatus PipeWireHal::setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                       std::uint32_t size, const void* data) {
    if (!d->ensureLinked()) return HalStatuses::notRunning;
    if (address.element != 0) return HalStatuses::unknownProperty;
    const std::uint32_t selector = address.selector;
    if (object == AudioObjects::system) {
        return selector == AudioSelectors::defaultOutputDevice ||
                       selector == AudioSelectors::devices
                   ? HalStatuses::illegalOperation
                   : HalStatuses::unknownProperty;
    }
    std::optional<std::size_t> channels;
    {
        // This lock is let go before the loop lock is taken. Event handlers take them the other
        // way round, so holding both here could deadlock.
        std::lock_guard lock(d->mirrorMutex);
        auto device = d->devices.find(object);
        if (device == d->devices.end()) return HalStatuses::badObject;
        QByteArray current;
        // Only what can be read can be set, so a sink without a mute flag refuses a mute instead
        // of sending one.
        if (d->valueLocked(object, address, current) != HalStatuses::ok)
            return HalStatuses::unknownProperty;
        if (device->second.channelVolumes) channels = device->second.channelVolumes->size();
    }
    const bool rate = selector == AudioSelectors::nominalSampleRate;
    const bool mute = selector == AudioSelectors::mute && address.scope == AudioScopes::output;
    const bool volume =
        selector == AudioSelectors::volumeScalar && address.scope == AudioScopes::output;
    if (!rate && !mute && !volume) return HalStatuses::illegalOperation;
    // The size must match exactly: 8 bytes for a rate, 4 for the mute flag or the volume.
    if (size != (rate ? sizeof(double) : 4)) return HalStatuses::badPropertySize;

    HalStatus status = HalStatuses::ok;
    pw_thread_loop_lock(d->loop);
    Impl::NodeProxy* node = d->nodeById(object);
    // The device was found in the mirror, but it or the whole connection may have gone before the
    // loop lock was taken.
    if (!node || !d->core) {
        status = HalStatuses::badObject;
    } else if (rate) {
        double hz = 0;
        // Copied because the caller's bytes need not be aligned for a double.
        std::memcpy(&hz, data, sizeof hz);
        Impl::MetadataProxy* settings = d->metadataNamed("settings");
        // Turns away NaN and infinity, and keeps the number small enough for llround. Zero must
        // not get through either, as it would lift a forced rate instead of setting one.
        if (!std::isfinite(hz) || hz < 1 || hz > 1e7) {
            status = HalStatuses::illegalOperation;
        } else if (!settings) {
            status = HalStatuses::unsupportedOperation;
        } else {
            // The graph runs at one rate: forcing it is how a sink is set to a rate.
            const QByteArray text = QByteArray::number(qint64(std::llround(hz)));
            const int res =
                pw_metadata_set_property(reinterpret_cast<pw_metadata*>(settings->proxy),
                                         PW_ID_CORE, "clock.force-rate", nullptr, text.constData());
            if (res < 0) status = HalStatuses::unspecified;
        }
    } else {
        // parseProps caps the channel count at SPA_AUDIO_MAX_CHANNELS, which bounds the array
        // built here; 64 channels take 256 bytes of it. The pod lives in this buffer, so the
        // buffer must last until the call that sends it.
        std::uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        spa_pod_frame frame{};
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
        if (mute) {
            std::uint32_t flag = 0;
            std::memcpy(&flag, data, sizeof flag);
            spa_pod_builder_prop(&builder, SPA_PROP_mute, 0);
            spa_pod_builder_bool(&builder, flag != 0);
        } else {
            float scalar = 0;
            std::memcpy(&scalar, data, sizeof scalar);
            // clamp would let NaN through, so anything not finite becomes silence first.
            if (!std::isfinite(scalar)) scalar = 0;
            scalar = std::clamp(scalar, 0.0f, 1.0f);
            // Each channel gets the same value, so differences between channels are lost. A scalar
            // of 0.5 is sent as 0.125, which deviceOutputValueLocked reads back as 0.5.
            const std::vector<float> volumes(std::max<std::size_t>(1, channels.value_or(2)),
                                             scalar * scalar * scalar);
            spa_pod_builder_prop(&builder, SPA_PROP_channelVolumes, 0);
            spa_pod_builder_array(&builder, sizeof(float), SPA_TYPE_Float,
                                  std::uint32_t(volumes.size()), volumes.data());
        }
        auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame));
        const int res =
            pw_node_set_param(reinterpret_cast<pw_node*>(node->proxy), SPA_PARAM_Props, 0, pod);
        if (res < 0) status = HalStatuses::unspecified;
    }
    pw_thread_loop_unlock(d->loop);
    return status;
}

// Takes the system object and devices; taps, aggregates and processes are refused with badObject.
// Only the queue's address is stored, so the queue must outlive the listener.
HalStatus PipeWireHal::addPropertyListener(AudioObjectID object,
                                           const AudioPropertyAddress& address, SerialQueue& queue,
                                           const AudioListener& listener) {
    if (!listener) return HalStatuses::illegalOperation;
    d->ensureLinked();
    std::lock_guard lock(d->mirrorMutex);
    if (object != AudioObjects::system && !d->devices.count(object))
        return d->linked ? HalStatuses::badObject : HalStatuses::notRunning;
    Impl::Listener entry{object, address, &queue, listener, 0, {}};
    // The present value is the baseline, so the first call comes with the first change and not at
    // once. A failing status is stored the same way, which lets a listener wait for a property
    // that appears later. Doing this and the insertion under one lock leaves no gap for a change
    // to slip through.
    entry.lastStatus = d->valueLocked(object, address, entry.lastValue);
    d->listeners.push_back(std::move(entry));
    return HalStatuses::ok;
}

// All four parts must match, and one entry is removed per call, so a listener added twice has to
// be removed twice. Calls already in the queue may still run after this returns. No connection is
// needed, because listeners outlast it.
HalStatus PipeWireHal::removePropertyListener(AudioObjectID object,
                                              const AudioPropertyAddress& address,
                                              SerialQueue& queue, const AudioListener& listener) {
    std::lock_guard lock(d->mirrorMutex);
    auto& all = d->listeners;
    auto it = std::find_if(all.begin(), all.end(), [&](const Impl::Listener& l) {
        return l.object == object && l.address == address && l.queue == &queue &&
               l.block == listener;
    });
    if (it == all.end()) return HalStatuses::illegalOperation;
    all.erase(it);
    return HalStatuses::ok;
}
