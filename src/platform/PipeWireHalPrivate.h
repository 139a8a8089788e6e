#pragma once

// The inside of PipeWireHal, shared with the sources that add to it.

#include "platform/PipeWireHal.h"

#include <QByteArray>
#include <QString>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class TimedWait;

struct PipeWireHal::Impl {
    Impl();
    ~Impl();

    // What readers see. Guarded by `mirrorMutex`, which is never held while taking the loop lock.
    struct Device {
        QString name;
        QString description;
        bool running = false;
        std::optional<int> formatRate;
        std::vector<std::pair<double, double>> rateRanges;
        std::optional<bool> mute;
        std::optional<std::vector<float>> channelVolumes;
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

    HalStatus valueLocked(AudioObjectID object, const AudioPropertyAddress& address,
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

    // Connecting.
    std::mutex connectMutex;
    std::optional<double> lastAttempt;
    int startupSync = -1;
    unsigned requests = 0;
    unsigned requestsAtStartupSync = 0;
    bool startupFailed = false;
    std::shared_ptr<TimedWait> startupWait;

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
    void onMetadata(MetadataProxy& md, std::uint32_t subject, const char* key, const char* value);
};
