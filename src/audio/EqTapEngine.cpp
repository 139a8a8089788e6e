/*
 * Builds and takes down the chain that puts the filters between other programs' sound and the
 * default output device. start() depends on its order: the tap's UID goes into the aggregate
 * device, the device's rate into the filters, and the aggregate device gets the IO proc. A failing
 * step removes what exists so far, so start() just returns false. Engine and IO callback share one
 * EqDSP object, through which filters and gain reach the audio thread. Rate changes arrive on a
 * queue of their own and are passed to the caller's function.
 */
#include "audio/EqTapEngine.h"

#include "audio/DeviceAudio.h"
#include "audio/EqIOProcessor.h"
#include "audio/ZarIzuzaHAL.h"
#include "core/Log.h"

#include <QUuid>

#include <unistd.h>

namespace {

QString status(HalStatus s) {
    return QString::number(s);
}

QString wholeHz(double rate) {
    // Rounds to the nearest whole number: 44099.6 gives "44100".
    return QString::number(qint64(std::llround(rate)));
}

// This process's audio process object, when it has one.
std::vector<AudioObjectID> ownProcess(AudioHal& hal) {
    const AudioPropertyAddress list{AudioSelectors::processObjects};
    std::uint32_t size = 0;
    if (hal.getPropertyDataSize(AudioObjects::system, list, size) != HalStatuses::ok || size == 0)
        return {};
    std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID));
    if (hal.getPropertyData(AudioObjects::system, list, size, objects.data()) != HalStatuses::ok)
        return {};
    // The list can be shorter by the second call, so the length is taken again from `size`.
    objects.resize(size / sizeof(AudioObjectID));
    const std::int32_t self = std::int32_t(::getpid());
    // A process whose PID cannot be read is skipped. Without a match the result is empty, and the
    // tap is then created with no exclusion.
    for (AudioObjectID object : objects) {
        std::int32_t pid = 0;
        if (hal.get(object, {AudioSelectors::processPID}, pid) == HalStatuses::ok && pid == self)
            return {object};
    }
    return {};
}

} // namespace

// The constructor is private, which rules out make_shared. Shared ownership is required, because
// installRateListener() relies on weak_from_this().
std::shared_ptr<EqTapEngine> EqTapEngine::create(std::shared_ptr<AudioHal> hal) {
    return std::shared_ptr<EqTapEngine>(new EqTapEngine(std::move(hal)));
}

EqTapEngine::EqTapEngine(std::shared_ptr<AudioHal> hal) : hal_(std::move(hal)) {}

EqTapEngine::~EqTapEngine() {
    // Its queue goes with it: the hardware must not keep calling there.
    removeRateListener();
}

AudioHal& EqTapEngine::hal() {
    return *hal_;
}

void EqTapEngine::failStart(const QString& log, const QString& error) {
    Log::info(log);
    lastStartError = error;
}

bool EqTapEngine::start(const Bands& curveL, const Bands& curveR, bool initialMuted,
                        bool startIOImmediately, RateChange onRateChange) {
    const auto device = DeviceAudio(hal_).defaultOutputDevice();
    if (!device) {
        failStart(QStringLiteral("[vove] 找不到默认输出设备，音频链未启动"),
                  QStringLiteral("找不到默认输出设备"));
        return false;
    }
    // The aggregate device refers to the output device by UID, not by object ID.
    const auto deviceUID = ZarIzuzaHAL::stringProperty(*hal_, *device, AudioSelectors::deviceUID);
    if (!deviceUID) {
        failStart(QStringLiteral("[vove] 读不到输出设备 UID，音频链未启动"),
                  QStringLiteral("读不到输出设备 UID"));
        return false;
    }
    const std::optional<QString> tapUID = createTap();
    // Each helper cleans up after its own failure, and no aggregate device is attempted without a
    // tap UID.
    if (!tapUID || !createAggregate(*deviceUID, *tapUID)) return false;
    // removeRateListener() passes this ID back, so it must not change while the listener is
    // installed.
    outputDeviceID = *device;
    const double rate = DeviceAudio(hal_).nominalRate(*device);
    // A zero, negative or NaN rate becomes 48000. This has to be set before loadFilters(), which
    // computes the coefficients from it.
    currentRate = rate > 0 ? rate : 48000;
    loadFilters(curveL, curveR, initialMuted);
    // The filters are loaded before the callback exists, so its first run finds them.
    if (!createIOProc()) return false;
    built = true;
    // A listener that cannot be added does not fail the start.
    installRateListener(onRateChange);

    if (startIOImmediately) return startIO();
    lastStartError.reset();
    Log::info(QStringLiteral("[vove] 暖链：对象已在静音时建档，IO 待命（采样率 %1 Hz）")
                  .arg(wholeHz(currentRate)));
    return true;
}

std::optional<QString> EqTapEngine::createTap() {
    AudioHal& hal = *hal_;
    ProcessTapDescription tap;
    // Keeps this process out of the mix, which could otherwise include what the chain itself
    // plays.
    tap.excludedProcesses = ownProcess(hal);
    tap.name = QString::fromLatin1(chainName);
    tap.uuid = QUuid::createUuid();
    Log::info(QStringLiteral("[vove] 建链诊断（第 440 条）：muteBehavior=mutedWhenTapped"));
    tap.muteBehavior = ProcessTapDescription::MuteBehavior::mutedWhenTapped;
    tap.isPrivate = true;
    AudioObjectID newTap = AudioObjects::none;
    const HalStatus tapStatus = hal.createProcessTap(tap, newTap);
    if (tapStatus != HalStatuses::ok || newTap == AudioObjects::none) {
        const QString text =
            QStringLiteral("创建音频 tap 失败（状态 %1），多半是系统音频录制权限未授予")
                .arg(status(tapStatus));
        failStart(QStringLiteral("[vove] ") + text, text);
        return std::nullopt;
    }
    // Stored before the UID is read, so that destroyTap() has an ID to release if the read fails.
    tapID = newTap;
    const auto tapUID = ZarIzuzaHAL::stringProperty(*hal_, tapID, AudioSelectors::tapUID);
    if (!tapUID) {
        failStart(QStringLiteral("[vove] 读不到 tap UID，音频链未启动"),
                  QStringLiteral("读不到 tap UID"));
        destroyTap();
        return std::nullopt;
    }
    return tapUID;
}

bool EqTapEngine::createAggregate(const QString& deviceUID, const QString& tapUID) {
    AggregateDeviceDescription aggregate;
    aggregate.name = QString::fromLatin1(chainName);
    // A fresh UUID for each build, so a new chain does not reuse the UID of the one before it.
    aggregate.uid = QString::fromLatin1(aggregateUIDPrefix) +
                    QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    aggregate.mainSubDevice = deviceUID;
    aggregate.isPrivate = true;
    aggregate.isStacked = false;
    aggregate.subDevices = {deviceUID};
    aggregate.taps = {{tapUID, true}};
    AudioObjectID newAggregate = AudioObjects::none;
    const HalStatus aggregateStatus = hal_->createAggregateDevice(aggregate, newAggregate);
    if (aggregateStatus != HalStatuses::ok || newAggregate == AudioObjects::none) {
        const QString text =
            QStringLiteral("创建聚合设备失败（状态 %1）").arg(status(aggregateStatus));
        failStart(QStringLiteral("[vove] ") + text, text);
        // The tap already exists at this point and start() does not remove it, so this step must.
        destroyTap();
        return false;
    }
    aggID = newAggregate;
    return true;
}

void EqTapEngine::loadFilters(const Bands& curveL, const Bands& curveR, bool initialMuted) {
    dsp->setBox(EqCoeffBox::build(curveL, curveR, currentRate));
    // Target and current gain start out equal, so playback begins without a ramp, at 0 or at 1.
    // After a muted start, raising gainTarget to 1 fades the sound in.
    dsp->gainTarget = initialMuted ? 0.0f : 1.0f;
    dsp->gainCurrent = initialMuted ? 0.0f : 1.0f;
}

bool EqTapEngine::createIOProc() {
    // The block holds the filters only, never the engine.
    AudioDeviceIOProcID newProc = 0;
    // The captured shared_ptr keeps the filters alive as long as the callback exists, even if the
    // engine goes first.
    const HalStatus procStatus = hal_->createIOProcID(
        aggID,
        [dsp = dsp](const AudioBufferList& input, const AudioBufferList& output) {
            EqIOProcessor::process(*dsp, input, output);
        },
        newProc);
    if (procStatus != HalStatuses::ok || newProc == 0) {
        const QString text = QStringLiteral("创建 IO 回调失败（状态 %1）").arg(status(procStatus));
        failStart(QStringLiteral("[vove] ") + text, text);
        // The aggregate device goes first, since it refers to the tap.
        destroyAggregate();
        destroyTap();
        return false;
    }
    ioProcID = newProc;
    return true;
}

bool EqTapEngine::startIO() {
    const HalStatus startStatus = hal_->deviceStart(aggID, ioProcID);
    if (startStatus != HalStatuses::ok) {
        const QString text = QStringLiteral("启动聚合设备失败（状态 %1）").arg(status(startStatus));
        failStart(QStringLiteral("[vove] ") + text, text);
        // By now everything is built, the listener included, so all of it is undone here. A later
        // stop() then finds no IDs left to destroy.
        removeRateListener();
        hal_->destroyIOProcID(aggID, ioProcID);
        ioProcID = 0;
        destroyAggregate();
        destroyTap();
        built = false;
        return false;
    }
    running = true;
    lastStartError.reset();
    Log::info(QStringLiteral("[vove] 音频链已启动（采样率 %1 Hz）").arg(wholeHz(currentRate)));
    return true;
}

void EqTapEngine::destroyAggregate() {
    hal_->destroyAggregateDevice(aggID);
    aggID = AudioObjects::none;
}

void EqTapEngine::destroyTap() {
    hal_->destroyProcessTap(tapID);
    tapID = AudioObjects::none;
}

// Acts on whichever IDs are set, so it also works on an engine that was not built or is already
// stopped. Status codes are logged but do not end the teardown. The destructor removes just the
// rate listener, so a built engine has to be stopped before it is released.
void EqTapEngine::stop() {
    AudioHal& hal = *hal_;
    removeRateListener();
    // Copies for the check at the end, because the fields are cleared along the way.
    const AudioObjectID oldAggregate = aggID;
    const AudioObjectID oldTap = tapID;
    if (aggID != AudioObjects::none) {
        // IO stops before its proc is destroyed, and both come before the device they belong to.
        // The stop is requested even if IO was not started.
        if (ioProcID != 0) {
            const HalStatus stopped = hal.deviceStop(aggID, ioProcID);
            const HalStatus destroyed = hal.destroyIOProcID(aggID, ioProcID);
            Log::info(QStringLiteral("[vove] 拆链诊断（第 440 条）：停 IO=%1，毁 IO 回调=%2")
                          .arg(status(stopped), status(destroyed)));
        }
        ioProcID = 0;
        const HalStatus destroyed = hal.destroyAggregateDevice(aggID);
        Log::info(QStringLiteral("[vove] 拆链诊断（第 440 条）：毁聚合=%1").arg(status(destroyed)));
        aggID = AudioObjects::none;
    } else {
        ioProcID = 0;
    }
    if (oldAggregate != AudioObjects::none || oldTap != AudioObjects::none) {
        if (tapID != AudioObjects::none) {
            // Without tap support no destroy call is made and the ID is just forgotten.
            if (hal.supportsProcessTaps()) {
                const HalStatus destroyed = hal.destroyProcessTap(tapID);
                Log::info(QStringLiteral("[vove] 拆链诊断（第 440 条）：毁 tap=%1")
                              .arg(status(destroyed)));
            }
            tapID = AudioObjects::none;
        }
        const AudioPropertyAddress name{AudioSelectors::name};
        // Asking for the name shows whether an object still exists after its destruction. The
        // answer goes to the log and changes nothing else.
        const bool aggregateAlive =
            oldAggregate != AudioObjects::none && hal.hasProperty(oldAggregate, name);
        const bool tapAlive = oldTap != AudioObjects::none && hal.hasProperty(oldTap, name);
        Log::info(
            QStringLiteral("[vove] 拆链诊断（第 440 条）：拆后探活，聚合还活着=%1，tap 还活着=%2")
                .arg(aggregateAlive ? QStringLiteral("true") : QStringLiteral("false"),
                     tapAlive ? QStringLiteral("true") : QStringLiteral("false")));
    }
    running = false;
    built = false;
    dsp->gainTarget = 1;
    Log::info(QStringLiteral("[vove] 音频链已拆除"));
}

// One block is remembered at a time: call removeRateListener() before installing another, or the
// earlier one can no longer be removed.
void EqTapEngine::installRateListener(RateChange onRateChange) {
    const AudioObjectID device = outputDeviceID;
    const AudioPropertyAddress address{AudioSelectors::nominalSampleRate};
    // The engine keeps the block in rateBlock_, so a strong pointer inside it would form a cycle
    // and the engine would not be freed.
    std::weak_ptr<EqTapEngine> weak = weak_from_this();
    auto block =
        std::make_shared<const std::function<void(const std::vector<AudioPropertyAddress>&)>>(
            [weak, device, onRateChange](const std::vector<AudioPropertyAddress>&) {
                // Holds the engine until the block returns.
                auto engine = weak.lock();
                if (!engine) return;
                const double rate = DeviceAudio(engine->hal_).nominalRate(device);
                // Written this way, the test rejects NaN as well as zero. A notification without
                // an actual change also ends here.
                if (!(rate > 0) || rate == engine->currentRate) return;
                engine->currentRate = rate;
                Log::info(
                    QStringLiteral("[vove] 输出采样率变为 %1 Hz，重算曲线系数").arg(wholeHz(rate)));
                // `currentRate` already has the new value here. The coefficients are not touched;
                // recomputing them is left to `onRateChange`.
                if (onRateChange) onRateChange(rate);
            });
    const HalStatus added = hal_->addPropertyListener(device, address, listenerQueue_, block);
    if (added != HalStatuses::ok) {
        Log::info(QStringLiteral("[vove] 采样率监听挂载失败（状态 %1），码率变化时系数不自动重算")
                      .arg(status(added)));
        return;
    }
    // Set after success alone, so removeRateListener() has nothing to do when the listener was not
    // added.
    rateAddress_ = address;
    rateBlock_ = block;
}

void EqTapEngine::removeRateListener() {
    // Removal passes the same device, address, queue and block as the installation. Resetting both
    // fields makes a second call harmless, as when the destructor follows stop().
    if (rateAddress_ && rateBlock_ && hal_)
        hal_->removePropertyListener(outputDeviceID, *rateAddress_, listenerQueue_, rateBlock_);
    rateAddress_.reset();
    rateBlock_.reset();
}
