#include "wall/MurvaleWallView.h"

#include "wall/SystemWallClock.h"
#include "wall/WallCoverList.h"

#include <QLocale>
#include <QMetaObject>

#include <algorithm>

namespace {

QString number(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// The rectangle as the saver's own log has always written it: {{x, y}, {w, h}}.
QString rectText(const QRectF& r) {
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(number(r.x()), number(r.y()), number(r.width()), number(r.height()));
}

} // namespace

MurvaleWallView::MurvaleWallView(const QRectF& frame, bool isPreview,
                                 WallViewEnvironment environment)
    : clock_(environment.clock ? environment.clock : &SystemWallClock::shared()),
      log_(environment.log ? std::move(environment.log) : WallLogSink(wallInfo)),
      coverRoots_(environment.coverRoots ? *environment.coverRoots
                                         : WallCoverList::candidateRoots()),
      caseTemplatePath_(environment.caseTemplatePath.isEmpty()
                            ? QStringLiteral(":/wall/case_template.png")
                            : environment.caseTemplatePath),
      isPreview_(isPreview), frameSize_(frame.size()),
      renderQueue_(std::make_unique<WallQueue>(QStringLiteral("murvale.wall.render"))),
      prefetchQueue_(std::make_unique<WallQueue>(QStringLiteral("murvale.wall.prefetch"))) {
    animationTimeInterval_ = 0.1;
    placeCamera(frameSize_.height());
    loadCoverList();
}

MurvaleWallView::~MurvaleWallView() {
    driveTimer_.reset();
    // The queues' jobs use the fields declared after them: end the workers first.
    renderQueue_->shutdown();
    prefetchQueue_->shutdown();
}

void MurvaleWallView::setWindow(bool present, double devicePixelRatio) {
    hasWindow_ = present;
    windowScale_ = devicePixelRatio;
}

double MurvaleWallView::backingScale() const {
    double scale = 1;
    if (hasWindow_)
        scale = windowScale_;
    else if (mainScreenScale_)
        scale = *mainScreenScale_;
    return std::clamp(scale, 1.0, 2.0);
}

void MurvaleWallView::setNeedsDisplay() {
    if (onNeedsDisplay) onNeedsDisplay();
}

void MurvaleWallView::postToMain(std::function<void()> job) {
    // The view is the context: a job still queued when the view goes is dropped.
    QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
}

void MurvaleWallView::placeCamera(double height) {
    if (height > 0 && height != placedForHeight_) {
        placedForHeight_ = height;
        camY_ = height / -5 * 4;
    }
}

double MurvaleWallView::entranceSeed(const QString& path) {
    quint64 hash = 0xCBF29CE484222325ULL;
    for (const char byte : path.toUtf8()) {
        hash ^= quint64(uchar(byte));
        hash *= 0x100000001B3ULL;
    }
    return double(hash % 10000) / 10000.0;
}

void MurvaleWallView::loadCoverList() {
    coverFiles_ = WallCoverList::load(coverRoots_, log_);
}

void MurvaleWallView::startAnimation() {
    lastStamp_ = 0;
    isRunning_ = true;
    hasStarted_ = true;
    didTeardown_ = false;
    appearTime_.clear();
    entranceClockStart_ = 0;
    entranceStartStamp_ = now();

    placeCamera(bounds().height());

    const QString firstBefore = coverFiles_.value(0);
    const qsizetype countBefore = coverFiles_.size();
    loadCoverList();
    if (coverFiles_.value(0) != firstBefore || coverFiles_.size() != countBefore) {
        std::lock_guard lock(stateLock_);
        wallImage_ = QImage();
    }

    lastDrawnCamX_ = camX_;
    lastDrawnCamY_ = camY_;
    lastPrefetchCamX_ = camX_;
    prefetchWindow();
    setNeedsDisplay();

    log_(QStringLiteral("startAnimation bounds=%1 covers=%2")
             .arg(rectText(bounds()))
             .arg(coverFiles_.size()));
    startDriveTimer();
}

void MurvaleWallView::stopAnimation() {
    teardown();
}

void MurvaleWallView::teardown() {
    driveTimer_.reset();
    lastAnimateAt_ = 0;

    isRunning_ = false;
    hasStarted_ = false;
    didTeardown_ = true;
    appearTime_.clear();
    {
        std::lock_guard lock(stateLock_);
        wallImage_ = QImage();
    }
    std::lock_guard lock(thumbLock_);
    cgThumbs_.clear();
    spineColors_.clear();
    thumbOrder_.clear();
    prefetchInFlight_.clear();
}

void MurvaleWallView::viewDidMoveToWindow() {
    if (!hasWindow_) {
        teardown();
        return;
    }
    placeCamera(bounds().height());
    if (isRunning_)
        startDriveTimer();
    else if (didTeardown_)
        startAnimation();
}

void MurvaleWallView::setFrameSize(const QSizeF& size) {
    frameSize_ = size;
    placeCamera(size.height());
}

void MurvaleWallView::startDriveTimer() {
    if (driveTimer_) return;
    // Wakes only when a step is due, at the frame interval: 30 times a second during the
    // entrance, 10 once the wall has settled. The timer belongs to the view and dies with it,
    // so its action never outlives the view.
    drivePeriod_ = hasStarted_ && !entranceSettled() ? 1.0 / 30.0 : animationTimeInterval_;
    driveTimer_ = clock_->repeat(drivePeriod_, [this] { driveTimerFired(); });
}

void MurvaleWallView::driveTimerFired() {
    if (!isRunning_) return;
    const double t = now();
    // Half a period of slack: a firing that comes late must not make the next one, due on the
    // timer's own beat, look early.
    const double slack = std::max(0.005, drivePeriod_ / 2);
    if (lastAnimateAt_ > 0 && t - lastAnimateAt_ < animationTimeInterval_ - slack) return;
    lastAnimateAt_ = t;
    const double interval = animationTimeInterval_;
    animateOneFrame();
    if (animationTimeInterval_ != interval && animationTimeInterval_ != drivePeriod_ &&
        !drivePeriodChangeQueued_) {
        // Re-armed after this firing, never from inside it.
        drivePeriodChangeQueued_ = true;
        postToMain([this] {
            drivePeriodChangeQueued_ = false;
            if (!driveTimer_ || animationTimeInterval_ == drivePeriod_) return;
            driveTimer_.reset();
            startDriveTimer();
        });
    }
}

MurvaleWallView::ThumbState MurvaleWallView::thumbState() const {
    std::lock_guard lock(thumbLock_);
    return {int(cgThumbs_.size()), thumbOrder_, badFiles_, prefetchInFlight_};
}

MurvaleWallView::WallState MurvaleWallView::wallState() const {
    std::lock_guard lock(stateLock_);
    return {wallImage_,        renderedForSize_, anchorCamX_,      anchorCamY_,
            useTilesFallback_, renderInFlight_,  renderFailStreak_};
}
