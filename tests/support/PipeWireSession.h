#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// A headless audio session of the test's own: a private session bus, `pipewire` with null sinks
// and `wireplumber`, in a runtime folder and home of their own. While it lives, this process
// reaches it (XDG_RUNTIME_DIR points there). Every daemon is ended by its process id.
class PipeWireSession {
public:
    static constexpr const char* sinkA = "murvale-test-a";
    static constexpr const char* sinkB = "murvale-test-b";
    static constexpr const char* descriptionA = "Murvale Test A";
    static constexpr const char* descriptionB = "Murvale Test B";

    enum class Graph {
        // Sink A with a session priority above sink B's: A is the default.
        twoRankedSinks,
        // Sink A alone with no session priority, as null and virtual sinks come: any node of
        // a sink's class outranks it.
        onePlainSink,
        // Sinks A and B, neither with a session priority: a desktop with two outputs.
        twoPlainSinks,
    };

    // With `pulse`, the daemon also serves PulseAudio clients such as pactl, with the module
    // pipewire-pulse runs, on $XDG_RUNTIME_DIR/pulse/native.
    explicit PipeWireSession(Graph graph = Graph::twoRankedSinks, bool pulse = false);
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // Starts the daemons and waits until the session manager has chosen a default sink. False,
    // with the reason in error(), when any of it failed.
    bool start();
    QString error() const { return error_; }
    QString runtimeDir() const { return dir_.path() + QStringLiteral("/run"); }
    // The environment of a child that belongs to the session.
    QProcessEnvironment environment() const;
    // The environment the program under test runs in: the test's offline home and runtime
    // folder, offscreen, on the session's bus (whatever it starts there ends with the session).
    QProcessEnvironment programEnvironment() const;
    // Runs one of PipeWire's tools (pw-cli, pw-dump, pw-metadata...) in the session and waits for
    // it; true when it ended well, its standard output in `out` when asked for.
    bool runTool(const QString& tool, const QStringList& arguments,
                 QByteArray* out = nullptr) const;

    // Plays a quiet tone into the sink until stopped or the object goes, so that the sink runs.
    bool playTone(const QString& sink);
    void stopTone();

private:
    bool startDaemon(QProcess& process, const QString& program, const QStringList& arguments);
    bool waitForDefaultSink();
    void setEnv(const char* name, const QByteArray& value);

    Graph graph_;
    bool pulse_;
    QTemporaryDir dir_;
    QString error_;
    QString busAddress_;
    QProcess bus_;
    QProcess pipewire_;
    QProcess wireplumber_;
    QProcess tone_;
    QMap<QByteArray, std::optional<QByteArray>> savedEnv_;
};

// A WAV file around interleaved little-endian samples: 16-bit integers, or 32-bit floats.
QByteArray wavFile(const QByteArray& samples, int rate, int channels, bool floatSamples = false);

// Ends a child the test started, by its pid: asked first, then killed.
void endByPid(QProcess& process);
