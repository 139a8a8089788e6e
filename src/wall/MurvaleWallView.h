#pragma once

#include "wall/WallClock.h"
#include "wall/WallLog.h"
#include "wall/WallQueue.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QPainter;

// A wall render: the bitmap and the wall-space rectangle it shows, bottom left at
// (originX, originY), y up, in points.
struct WallRenderResult {
    QImage img;
    double originX = 0;
    double originY = 0;
    QSizeF sizePts;
};

// What the view takes from its surroundings; each part has a default for the program.
struct WallViewEnvironment {
    WallClock* clock = nullptr;            // the system clock
    WallLogSink log;                       // wallInfo
    std::optional<QStringList> coverRoots; // WallCoverList::candidateRoots()
    QString caseTemplatePath;              // the built-in jewel-case picture
};

// The album wall as a painting model: the host window hands it its lifecycle events, its size
// and a painter. Coordinates are the view's own points with y growing upwards; draw() flips
// once for the painter.
class MurvaleWallView : public QObject {
    Q_OBJECT

public:
    MurvaleWallView(const QRectF& frame, bool isPreview, WallViewEnvironment environment = {});
    ~MurvaleWallView() override;

    // What the host provides.
    bool isPreview() const { return isPreview_; }
    QRectF bounds() const { return QRectF(QPointF(0, 0), frameSize_); }
    // The host says whether the view sits in a window (and that window's pixel ratio) before
    // calling viewDidMoveToWindow().
    void setWindow(bool present, double devicePixelRatio = 1);
    void setMainScreenScale(std::optional<double> scale) { mainScreenScale_ = scale; }
    double animationTimeInterval() const { return animationTimeInterval_; }
    // Called on the main thread whenever the view wants to be painted again.
    std::function<void()> onNeedsDisplay;
    void setNeedsDisplay();
    bool hasConfigureSheet() const { return false; }

    // Lifecycle.
    void startAnimation();
    void stopAnimation();
    void viewDidMoveToWindow();
    void setFrameSize(const QSizeF& size);
    void teardown();

    // One animation step, and one frame painted with `painter` over the view's bounds.
    void animateOneFrame();
    void draw(QPainter& painter);

    // The cover list and the per-cover entrance.
    void loadCoverList();
    static double entranceSeed(const QString& path);

    // Thumbnails, spine colours, the case picture and prefetching.
    QImage thumbCG(const QString& path);
    QColor spineColor(const QString& path);
    QImage caseTemplate();
    void requestPrefetch(const QString& path);
    void prefetchWindow();

    // The settled wall as one bitmap over the whole view at a whole device pixel, top left in
    // the painter's own device pixels (y down); none while anything else is shown. A frame
    // that only moves this place can move the pixels already shown instead of painting them.
    struct BitmapPlacement {
        QImage image;
        QPoint topLeft;
    };
    std::optional<BitmapPlacement> bitmapPlacement(double devicePixelRatio);

    // Entrance, tiles and the wall bitmap.
    bool entranceSettled();
    void drawTiles(QPainter& ctx, bool entering);
    void scheduleRender();
    void runRender(QRectF bounds, double camX, double camY, QStringList files, double scale);
    std::optional<WallRenderResult> renderWall(QRectF bounds, double camX, double camY,
                                               const QStringList& files, double scale);

    static constexpr double rowsAcross = 5;
    static constexpr double tiltDegrees = 0;
    static constexpr int thumbPixel = 480;
    static constexpr double entranceDur = 0.4;
    static constexpr double entranceDelayMaxSeconds = 0.6;
    static constexpr double entranceSpanCap = 15;
    static constexpr int thumbCap = 288;

    // Read-only views of the state, for the host, tests and benchmarks.
    const QStringList& coverFiles() const { return coverFiles_; }
    double camX() const { return camX_; }
    double camY() const { return camY_; }
    bool isRunning() const { return isRunning_.load(); }
    bool hasStarted() const { return hasStarted_; }
    bool didTeardown() const { return didTeardown_; }
    double entranceStartStamp() const { return entranceStartStamp_; }
    int appearedCount() const { return int(appearTime_.size()); }
    double backingScale() const;
    WallQueue& renderQueue() { return *renderQueue_; }
    WallQueue& prefetchQueue() { return *prefetchQueue_; }
    struct ThumbState {
        int cached = 0;
        QStringList order; // least recently used first
        QSet<QString> bad;
        QSet<QString> inFlight;
    };
    ThumbState thumbState() const;
    struct WallState {
        QImage image;
        QSizeF renderedForSize;
        double anchorCamX = 0;
        double anchorCamY = 0;
        bool useTilesFallback = false;
        bool renderInFlight = false;
        int renderFailStreak = 0;
    };
    WallState wallState() const;

private:
    double now() const { return clock_->now(); }
    void placeCamera(double height);
    void drawEmptyText(QPainter& painter);
    void startDriveTimer();
    void driveTimerFired();
    void touchThumbOrder(const QString& path); // thumbLock held
    void postToMain(std::function<void()> job);

    WallClock* clock_;
    WallLogSink log_;
    QStringList coverRoots_;
    QString caseTemplatePath_;
    bool isPreview_;
    QSizeF frameSize_;
    bool hasWindow_ = false;
    double windowScale_ = 1;
    std::optional<double> mainScreenScale_;
    double animationTimeInterval_ = 0.1;

    QStringList coverFiles_;
    double camX_ = 0;
    double camY_ = 0;
    double lastStamp_ = 0;
    double placedForHeight_ = 0;
    std::atomic<bool> isRunning_{false};
    bool hasStarted_ = false;
    bool didTeardown_ = false;
    QHash<QString, double> appearTime_;
    double entranceStartStamp_ = 0;
    double entranceClockStart_ = 0;

    mutable std::mutex thumbLock_;
    QHash<QString, QImage> cgThumbs_;
    QHash<QString, QColor> spineColors_;
    QSet<QString> badFiles_;
    QImage caseCG_;
    bool caseTried_ = false;

    mutable std::mutex stateLock_;
    QImage wallImage_;
    double wallOriginX_ = 0;
    double wallOriginY_ = 0;
    QSizeF wallSizePts_;
    double anchorCamX_ = 0;
    double anchorCamY_ = 0;
    QSizeF renderedForSize_;
    bool useTilesFallback_ = false;
    bool renderInFlight_ = false;
    bool renderPending_ = false;

    std::unique_ptr<WallQueue> renderQueue_;
    std::unique_ptr<WallQueue> prefetchQueue_;
    QSet<QString> prefetchInFlight_; // thumbLock
    QStringList thumbOrder_;         // thumbLock
    double lastDrawnCamX_ = 0;
    double lastDrawnCamY_ = 0;
    double lastPrefetchCamX_ = -1e18;
    std::unique_ptr<WallTimer> driveTimer_;
    // The drive timer's period: the frame interval when it was armed.
    double drivePeriod_ = 0;
    bool drivePeriodChangeQueued_ = false;
    double lastAnimateAt_ = 0;
    int renderFailStreak_ = 0; // stateLock
};
