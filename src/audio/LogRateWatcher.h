#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Follows what Apple Music and the audio daemon write to the system log while a track plays, and
// keeps the evidence of the track's rate that the lines carry: rate votes with the player item
// that claims them, start marks (an item began to play), posting marks (an item became current)
// and start truths (the rate an item announced as it began). The rate controller opens a new
// track generation for every track; detection reads the evidence of the current one.
class LogRateWatcher : public std::enable_shared_from_this<LogRateWatcher> {
public:
    // A running log reader.
    class Stream {
    public:
        virtual ~Stream() = default;
        virtual bool isRunning() const = 0;
        // Returns at once; chunks still in flight are told apart by the watcher.
        virtual void terminate() = 0;
    };
    struct Tools {
        // Ends log readers that an earlier run of the program left behind; may block.
        std::function<void()> sweep;
        // Starts the log reader, which hands each chunk of its output to `onChunk` on any thread;
        // nothing when it cannot start. Absent: there is no log to read.
        std::function<std::unique_ptr<Stream>(std::function<void(const QByteArray&)> onChunk)>
            launch;
    };
    // The system's log tool and pkill at ToolPaths; no launch when there is no log tool.
    static Tools systemTools();

    static const QStringList& streamArguments();
    static const QString& predicate();

    static std::shared_ptr<LogRateWatcher> create(Tools tools = systemTools());

    struct GroupEvent {
        int rate = 0;
        double at = 0;
        qint64 gen = 0;
        std::optional<QString> claim;
    };
    struct StartMark {
        QString item;
        std::optional<qint64> idx;
        double at = 0;
        qint64 gen = 0;
    };
    struct PostingMark {
        QString item;
        double at = 0;
        qint64 gen = 0;
    };
    struct StartTruth {
        QString item;
        std::optional<qint64> idx;
        int rate = 0;
        bool lossless = false;
        double at = 0;
        qint64 gen = 0;
    };
    struct Mark {
        QString item;
        double at = 0;
        qint64 gen = 0;
    };
    struct IdentityMarks {
        std::optional<Mark> start;
        std::optional<Mark> posting;
    };
    struct Truth {
        int rate = 0;
        bool lossless = false;
    };

    static constexpr int evidenceLimit = 400;
    static constexpr int rawSampleLimit = 60;

    // Makes sure a log reader runs (nothing once the program is quitting).
    void start();
    void stop();

    // The best start mark and the newest posting mark of the track window (generation, start).
    IdentityMarks identityMarks(qint64 generation, double since);
    // The newest start truth of the item in the track window.
    std::optional<Truth> startTruth(const QString& item, qint64 generation, double since);

    // Guards every field; the controller and detection use the public ones directly under it.
    std::mutex lock;
    qint64 generation = 0;
    double generationStart = 0;
    bool quitStopped = false;
    std::deque<GroupEvent> groupEvents;

    explicit LogRateWatcher(Tools tools);

private:
    void consume(const QByteArray& chunk, qint64 gen);
    void handleLine(const QString& line);
    static bool inWindow(qint64 gen, double at, qint64 generation, double since);

    Tools tools_;
    std::unique_ptr<Stream> process_;
    QByteArray buffer_;
    std::deque<StartMark> startMarks_;
    std::deque<PostingMark> postingMarks_;
    std::deque<StartTruth> startTruths_;
    qint64 pipeGen_ = 0;
    bool orphanSwept_ = false;
    std::deque<QString> rawSamples_;
    QRegularExpression groupRegex_;
    QRegularExpression aacRegex_;
    QRegularExpression itemRegex_;
    QRegularExpression becameCurrentRegex_;
};
