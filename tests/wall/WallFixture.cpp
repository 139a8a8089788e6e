/*
 * Supplies the wall tests with cover files of known content and age, a view driven by a manual
 * clock, and a way to hold a queue still. The rig's run advances the clock one tick, pumps the
 * queues and draws if the view asked for it; runUntilBitmap repeats that until the wall is ready.
 * Background jobs hand results back through posted events, so both the queues and the event loop
 * have to be served before a test reads the view's state.
 */
#include "WallFixture.h"

#include "wall/WallTile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPainter>

#include <condition_variable>
#include <mutex>

namespace {

// Ages count back from a fixed moment, so the order of covers does not depend on when or how fast
// the files were written.
const QDateTime baseTime = QDateTime::fromSecsSinceEpoch(1'700'000'000);

} // namespace

CoverFolder::CoverFolder() : root_(dir_.path() + QStringLiteral("/covers")) {
    QDir().mkpath(root_ + QStringLiteral("/pool"));
    QDir().mkpath(root_ + QStringLiteral("/played"));
}

// Overwrites an existing file. Only the root, pool and played folders exist, so a path in another
// folder ends the run in qFatal instead of passing for a missing cover.
QString CoverFolder::addBytes(const QString& relative, const QByteArray& bytes, int age) {
    const QString path = root_ + u'/' + relative;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    // Closed before dating, because a late flush would set the modification time to now.
    file.close();
    setAge(path, age);
    return path;
}

QString CoverFolder::addImage(const QString& relative, const QImage& image, int age) {
    return addBytes(relative, encoded(image, "PNG"), age);
}

QString CoverFolder::add(const QString& relative, const QColor& colour, int age, int side) {
    return addImage(relative, solid(colour, side), age);
}

void CoverFolder::setAge(const QString& path, int age) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) ||
        !file.setFileTime(baseTime.addSecs(-age), QFileDevice::FileModificationTime))
        qFatal("cannot date %s", qPrintable(path));
}

QImage solid(const QColor& colour, int side) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A buffer has no file name to infer a type from, so the format is always passed.
QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

WallRig::WallRig(const QSizeF& size, const QString& root) {
    WallViewEnvironment environment;
    environment.clock = &clock;
    environment.log = [this](const QString& line) { log << line; };
    environment.coverRoots = QStringList{root};
    view_ = std::make_unique<MurvaleWallView>(QRectF(QPointF(0, 0), size), false, environment);
    // Hooked up after construction, so the count starts at zero whatever the constructor asked
    // for.
    view_->onNeedsDisplay = [this] { ++redraws; };
    view_->setWindow(true, 1);
}

// The view goes first, while the clock and log it points to still exist; events it left behind are
// then delivered before the counters disappear.
WallRig::~WallRig() {
    view_.reset();
    QCoreApplication::sendPostedEvents();
}

// A finished decode can lead to a render and a render to another event, so rounds repeat until
// nothing is pending, 50 at most. With waitForRenders off there is one round, since waiting on a
// held render queue would never end.
void WallRig::pump() {
    for (int round = 0; round < 50; ++round) {
        view_->prefetchQueue().waitIdle();
        if (waitForRenders) view_->renderQueue().waitIdle();
        QCoreApplication::sendPostedEvents();
        if (!waitForRenders) return;
        if (view_->prefetchQueue().pending() == 0 && view_->renderQueue().pending() == 0 &&
            !view_->wallState().renderInFlight)
            return;
    }
}

void WallRig::run(double seconds) {
    // Rounds to the nearest tick: 0.5 s gives 15 and 1/30 s gives 1. Several redraw requests
    // within a tick lead to one frame.
    const int ticks = int(seconds * 30 + 0.5);
    for (int i = 0; i < ticks; ++i) {
        clock.advance(1.0 / 30.0);
        pump();
        if (redraws != drawnFor_) frame();
    }
}

bool WallRig::runUntilBitmap(double limit) {
    for (int i = 0; i < int(limit * 30); ++i) {
        run(1.0 / 30.0);
        if (view_->entranceSettled() && !view_->wallState().image.isNull()) return true;
    }
    return false;
}

QImage WallRig::frame(const QString& name) {
    // Noted before drawing, so a request made during draw still gets its own frame on the next
    // tick.
    drawnFor_ = redraws;
    const QSize size = view_->bounds().size().toSize();
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::magenta); // anything the view leaves unpainted shows
    {
        QPainter painter(&image);
        view_->draw(painter);
    }
    if (!name.isEmpty()) {
        QDir().mkpath(testOutputDir());
        image.save(testOutputDir() + u'/' + name + QStringLiteral(".png"));
    }
    return image;
}

QColor pixelUp(const QImage& frame, double x, double y) {
    // Images count rows from the top: at height 500, y = 0 reads row 499 and y = 499 reads row 0.
    return frame.pixelColor(int(x), frame.height() - 1 - int(y));
}

char dominant(const QColor& colour) {
    const int r = colour.red(), g = colour.green(), b = colour.blue();
    // The winner must exceed twice each other channel plus 40, so (100, 20, 20) is 'r' but (70,
    // 20, 20) is '-'. Two channels can never both pass.
    if (r > 2 * g + 40 && r > 2 * b + 40) return 'r';
    if (g > 2 * r + 40 && g > 2 * b + 40) return 'g';
    if (b > 2 * r + 40 && b > 2 * g + 40) return 'b';
    return '-';
}

QPointF coverCentre(MurvaleWallView& view, qint64 col, qint64 row) {
    const double rowH = view.bounds().height() / 5;
    const double tileW = rowH * 480 / 420;
    // At height 500 with camY -400, row -4 starts at 0, the bottom edge, and row 0 at 400, the top
    // row.
    const QRectF tile(double(col) * tileW - view.camX(), double(row) * rowH - view.camY(), tileW,
                      rowH);
    return WallTile::coverRect(tile).center();
}

// Shared between the blocker and its job, so it survives whichever ends first; the mutex guards
// both flags.
struct BlockerState {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
};

QueueBlocker::QueueBlocker(WallQueue& queue) : state_(std::make_shared<BlockerState>()) {
    queue.async([state = state_] {
        std::unique_lock lock(state->mutex);
        state->started = true;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->released; });
    });
    // Returns once the queue is busy with it, so later jobs count as pending.
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->started; });
}

QueueBlocker::~QueueBlocker() {
    release();
}

// May be called again, as the destructor does after an early release. It does not wait for the job
// to finish.
void QueueBlocker::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    state_->changed.notify_all();
}

QString testOutputDir() {
    return QStringLiteral(WALL_TEST_OUTPUT);
}
