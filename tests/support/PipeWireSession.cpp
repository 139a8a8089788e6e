/*
 * Runs a D-Bus session bus, PipeWire and WirePlumber as child processes in a temporary folder, so
 * that tests can use real audio services without the desktop's. start() brings them up in order of
 * need: the bus prints the address that later children get, PipeWire must make its socket before
 * WirePlumber is launched, and a default sink must be published before the session counts as
 * ready. environment() places the later children in the session, while setEnv() changes this
 * process and keeps the old value for the destructor. A failed step leaves its reason in error_.
 */
#include "PipeWireSession.h"

#include "TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <cmath>

namespace {

// The object list stays open so that config() can append sinks and then close it. core.name is
// also the file name of the socket that start() waits for.
const char* const header = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
)";

// A null sink; %3 is its priority line, or nothing for a sink without one.
const char* const sinkTemplate = R"(    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = "%1"
            node.description = "%2"
            media.class = "Audio/Sink"
            audio.position = "FL,FR"
%3        }
    }
)";

// A priority of 0 drops the whole line, so the sink has no priority.session at all; 2000 puts
// "priority.session = 2000" above the closing brace.
QByteArray nullSink(const char* name, const char* description, int priority = 0) {
    const QString line =
        priority ? QStringLiteral("            priority.session = %1\n").arg(priority) : QString();
    return QString::fromLatin1(sinkTemplate)
        .arg(QLatin1String(name), QLatin1String(description), line)
        .toUtf8();
}

QByteArray config(PipeWireSession::Graph graph, bool pulse) {
    QByteArray text = header;
    // The searched text must match the line in header exactly, spaces included; otherwise nothing
    // is replaced and the daemon starts without the PulseAudio module.
    if (pulse)
        text.replace("    { name = libpipewire-module-session-manager }\n",
                     "    { name = libpipewire-module-session-manager }\n"
                     "    { name = libpipewire-module-protocol-pulse\n"
                     "        args = { server.address = [ \"unix:native\" ] } }\n");
    if (graph == PipeWireSession::Graph::onePlainSink) {
        text += nullSink(PipeWireSession::sinkA, PipeWireSession::descriptionA);
    } else if (graph == PipeWireSession::Graph::twoPlainSinks) {
        text += nullSink(PipeWireSession::sinkA, PipeWireSession::descriptionA);
        text += nullSink(PipeWireSession::sinkB, PipeWireSession::descriptionB);
    } else {
        text += nullSink(PipeWireSession::sinkA, PipeWireSession::descriptionA, 2000);
        text += nullSink(PipeWireSession::sinkB, PipeWireSession::descriptionB, 1000);
    }
    return text + "]\n";
}

// Thirty seconds of a quiet 440 Hz tone, mono, 16-bit, 48 kHz.
QByteArray toneWav() {
    // 48000 times 30 gives 1,440,000 samples, or 2,880,000 bytes at two bytes each. A peak of 800
    // out of 32767 is about 2.4 percent of full scale.
    const int rate = 48000;
    const int samples = rate * 30;
    QByteArray data(samples * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(data.data());
    for (int i = 0; i < samples; ++i)
        out[i] = qint16(std::lround(800 * std::sin(2 * M_PI * 440 * i / rate)));
    return wavFile(data, rate, 1);
}

} // namespace

QByteArray wavFile(const QByteArray& samples, int rate, int channels, bool floatSamples) {
    // Shifting puts the low byte first on any host, as WAV requires: 48000 is 0xBB80 and becomes
    // 80 BB 00 00.
    const auto u32 = [](quint32 v) {
        const char bytes[] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        return QByteArray(bytes, 4);
    };
    const auto u16 = [](quint16 v) {
        const char bytes[] = {char(v), char(v >> 8)};
        return QByteArray(bytes, 2);
    };
    const quint16 bytesPerSample = floatSamples ? 4 : 2;
    const auto frameBytes = quint16(bytesPerSample * channels);
    // For 2,880,000 bytes of mono 16-bit samples at 48 kHz, the RIFF size is 2,880,036 (the
    // 44-byte header less its first 8 bytes, plus the data) and the byte rate 96,000. Stereo
    // floats get format 3, 8-byte frames and a byte rate of 384,000. Sizes are 32-bit fields, so
    // the samples must stay below 4 GiB.
    return "RIFF" + u32(36 + quint32(samples.size())) + "WAVEfmt " + u32(16) +
           u16(floatSamples ? 3 : 1) + u16(quint16(channels)) + u32(quint32(rate)) +
           u32(quint32(rate) * frameBytes) + u16(frameBytes) + u16(bytesPerSample * 8) + "data" +
           u32(quint32(samples.size())) + samples;
}

void endByPid(QProcess& process) {
    // A process that never started also counts as not running, so the destructor can call this
    // after a start() that failed halfway.
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

PipeWireSession::PipeWireSession(Graph graph, bool pulse) : graph_(graph), pulse_(pulse) {
    QDir().mkpath(runtimeDir());
    QFile::setPermissions(runtimeDir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(dir_.path() + QStringLiteral("/home"));
}

// Clients end before the servers they are connected to, the reverse of start(). The folder goes
// last, as dir_ is declared before the processes and so destroyed after them.
PipeWireSession::~PipeWireSession() {
    stopTone();
    endByPid(wireplumber_);
    endByPid(pipewire_);
    endByPid(bus_);
    for (auto it = savedEnv_.begin(); it != savedEnv_.end(); ++it) {
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
}

// Only the first call for a name saves, so the value from before the session survives repeated
// calls. An empty optional means the variable was unset, which the destructor keeps apart from one
// set to an empty string.
void PipeWireSession::setEnv(const char* name, const QByteArray& value) {
    if (!savedEnv_.contains(name))
        savedEnv_.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name))
                                                               : std::nullopt);
    qputenv(name, value);
}

// Call it after start(): until then busAddress_ is empty and the bus address is the one this
// process inherited. XDG_RUNTIME_DIR comes through offlineEnvironment(), which copies this
// process's variables.
QProcessEnvironment PipeWireSession::programEnvironment() const {
    QProcessEnvironment env = offlineEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               environment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")));
    return env;
}

QProcessEnvironment PipeWireSession::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir_.path() + QStringLiteral("/home");
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    // Inherited values of these would send a child to another daemon or configuration in spite of
    // the folders set above.
    env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    env.remove(QStringLiteral("PIPEWIRE_RUNTIME_DIR"));
    env.remove(QStringLiteral("PIPEWIRE_CONFIG_DIR"));
    env.remove(QStringLiteral("DISPLAY"));
    if (!busAddress_.isEmpty()) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
    return env;
}

bool PipeWireSession::startDaemon(QProcess& process, const QString& program,
                                  const QStringList& arguments) {
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        error_ = program + QStringLiteral(" is not installed");
        return false;
    }
    process.setProgram(path);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(dir_.path() + QStringLiteral("/") + program +
                                  QStringLiteral(".log"));
    process.setStandardErrorFile(dir_.path() + QStringLiteral("/") + program +
                                 QStringLiteral(".log"));
    process.start();
    // This only tells that the program was launched; start() checks separately that it is ready.
    if (!process.waitForStarted(5000)) {
        error_ = program + QStringLiteral(" did not start: ") + process.errorString();
        return false;
    }
    return true;
}

bool PipeWireSession::start() {
    const QString busProgram = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (busProgram.isEmpty()) {
        error_ = QStringLiteral("dbus-daemon is not installed");
        return false;
    }
    bus_.setProgram(busProgram);
    // Without forking, the child held in bus_ is the daemon itself, which endByPid() can then end.
    // Descriptor 1 is standard output, where the address is read below.
    bus_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
    bus_.setStandardErrorFile(QProcess::nullDevice());
    bus_.start();
    if (!bus_.waitForStarted(5000)) {
        error_ = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    // One read may bring only part of the line, so this waits for a whole one. A bus that exits or
    // stays silent for five seconds ends the loop, and an empty address is then reported as a
    // failure.
    while (!bus_.canReadLine() && bus_.waitForReadyRead(5000)) {
    }
    busAddress_ = QString::fromUtf8(bus_.readLine()).trimmed();
    if (busAddress_.isEmpty()) {
        error_ = QStringLiteral("dbus-daemon gave no address");
        return false;
    }

    const QString configPath = dir_.path() + QStringLiteral("/pipewire.conf");
    writeFile(configPath, config(graph_, pulse_));
    if (!startDaemon(pipewire_, QStringLiteral("pipewire"), {QStringLiteral("-c"), configPath}))
        return false;
    const QString socket = runtimeDir() + QStringLiteral("/pipewire-0");
    QElapsedTimer elapsed;
    elapsed.start();
    while (!QFile::exists(socket)) {
        if (pipewire_.state() == QProcess::NotRunning || elapsed.elapsed() > 10000) {
            error_ = QStringLiteral("pipewire made no socket: ") +
                     QString::fromUtf8(readFile(dir_.path() + QStringLiteral("/pipewire.log")));
            return false;
        }
        QThread::msleep(10);
    }
    if (!startDaemon(wireplumber_, QStringLiteral("wireplumber"), {})) return false;
    setEnv("XDG_RUNTIME_DIR", runtimeDir().toUtf8());
    qunsetenv("PIPEWIRE_REMOTE");
    qunsetenv("PIPEWIRE_RUNTIME_DIR");
    if (!waitForDefaultSink()) {
        error_ = QStringLiteral("wireplumber chose no default sink: ") +
                 QString::fromUtf8(readFile(dir_.path() + QStringLiteral("/wireplumber.log")));
        return false;
    }
    return true;
}

// Asks the daemon itself, with its own tool, so the check does not rest on the code under test.
bool PipeWireSession::waitForDefaultSink() {
    QElapsedTimer elapsed;
    elapsed.start();
    // The limit is checked between queries, so one that hangs for its five seconds can stretch the
    // wait to about 20 seconds.
    while (elapsed.elapsed() < 15000) {
        if (wireplumber_.state() == QProcess::NotRunning) return false;
        QProcess query;
        query.setProcessEnvironment(environment());
        query.start(QStringLiteral("pw-metadata"),
                    {QStringLiteral("0"), QStringLiteral("default.audio.sink")});
        if (query.waitForFinished(5000) &&
            query.readAllStandardOutput().contains("default.audio.sink"))
            return true;
        QThread::msleep(50);
    }
    return false;
}

bool PipeWireSession::playTone(const QString& sink) {
    // tone_ can run one player at a time, so the earlier one has to end first.
    stopTone();
    const QString wav = dir_.path() + QStringLiteral("/tone.wav");
    if (!QFile::exists(wav)) writeFile(wav, toneWav());
    tone_.setProcessEnvironment(environment());
    tone_.setStandardOutputFile(QProcess::nullDevice());
    tone_.setStandardErrorFile(QProcess::nullDevice());
    tone_.start(QStringLiteral("pw-cat"),
                {QStringLiteral("--playback"), QStringLiteral("--target"), sink, wav});
    // True means pw-cat was launched, not that the sink is already running.
    return tone_.waitForStarted(5000);
}

void PipeWireSession::stopTone() {
    endByPid(tone_);
}

// A tool that fails may still have filled out with what it printed, so go by the return value. One
// that outlasts the limit is killed when the local QProcess is destroyed.
bool PipeWireSession::runTool(const QString& tool, const QStringList& arguments,
                              QByteArray* out) const {
    QProcess process;
    process.setProcessEnvironment(environment());
    if (!out) process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(tool, arguments);
    // A bound only a hung tool crosses.
    const bool ok = process.waitForFinished(30000) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (out) *out = process.readAllStandardOutput();
    return ok;
}
