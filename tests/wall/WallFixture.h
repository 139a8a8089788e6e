#pragma once

#include "wall/ManualWallClock.h"
#include "wall/MurvaleWallView.h"

#include <QColor>
#include <QImage>
#include <QTemporaryDir>

#include <memory>

// A covers root in a temporary folder, filled with files of chosen content and age.
class CoverFolder {
public:
    CoverFolder();

    // The covers root ("<temp>/covers"); its "pool" and "played" folders exist.
    QString root() const { return root_; }

    // Writes `relative` (under the root) as a solid square of `colour`, `age` seconds old.
    QString add(const QString& relative, const QColor& colour, int age = 0, int side = 16);
    // Writes `relative` with the given bytes, `age` seconds old.
    QString addBytes(const QString& relative, const QByteArray& bytes, int age = 0);
    QString addImage(const QString& relative, const QImage& image, int age = 0);
    void setAge(const QString& path, int age);

private:
    QTemporaryDir dir_;
    QString root_;
};

QImage solid(const QColor& colour, int side);
QByteArray encoded(const QImage& image, const char* format);

// A view on a manual clock over one covers root, with its log lines and redraw requests
// counted. Frames are drawn only when the view asked for one, as a window would.
class WallRig {
public:
    WallRig(const QSizeF& size, const QString& root);
    ~WallRig();

    MurvaleWallView& view() { return *view_; }

    // Runs the queues' jobs and the main-queue jobs they post until all are done.
    void pump();
    // Moves the clock in drive-timer ticks; draws a frame after each tick that asked for one.
    void run(double seconds);
    // Runs until the entrance has settled and a wall bitmap is shown (or `limit` passes).
    bool runUntilBitmap(double limit = 16);

    // The view drawn into an image of its size; written to the test output folder when named.
    QImage frame(const QString& name = {});

    ManualWallClock clock;
    QStringList log;
    int redraws = 0;
    // Off while a test holds the render queue on purpose.
    bool waitForRenders = true;

private:
    std::unique_ptr<MurvaleWallView> view_;
    int drawnFor_ = 0;
};

// The pixel at (x, y) of a frame, y counted upwards from the bottom as the view counts it.
QColor pixelUp(const QImage& frame, double x, double y);

// Which of red, green or blue dominates a colour ('r', 'g', 'b'), or '-' when none does.
char dominant(const QColor& colour);

// Where a tile's cover centre is in the view, for the view's current camera.
QPointF coverCentre(MurvaleWallView& view, qint64 col, qint64 row);

// Keeps a serial queue busy until release() (or destruction), so jobs queue behind it.
class QueueBlocker {
public:
    explicit QueueBlocker(WallQueue& queue);
    ~QueueBlocker();
    void release();

private:
    std::shared_ptr<struct BlockerState> state_;
};

QString testOutputDir();
