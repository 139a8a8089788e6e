/*
 * Tests the local socket by which one instance claims a path and later ones find it held or send
 * it a message. The claim lasts as long as the object that made it, and send reports through a
 * callback whether its message was confirmed. Sockets and callbacks depend on the event loop, so
 * the tests keep it turning while they wait.
 */
#include "net/SingleInstance.h"

#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    // The directory is new for each test, so no test meets a socket left by another.
    QString path() const { return dir.path() + QStringLiteral("/murvale.sock"); }

    // The sockets need the event loop; the other side answers in real time.
    static bool spinUntil(const std::function<bool()>& condition) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!condition()) {
            if (elapsed.elapsed() > 10000) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        return true;
    }

    QTemporaryDir dir;
};

TEST_F(SingleInstanceTest, OneClaimsAndLaterOnesFindItHeldUntilItEnds) {
    {
        // Destroyed at the end of this block, which frees the path for the third instance.
        SingleInstance first(path());
        ASSERT_EQ(first.claim(), SingleInstance::Claim::claimed);
        SingleInstance second(path());
        EXPECT_EQ(second.claim(), SingleInstance::Claim::heldByAnother);
    }
    SingleInstance third(path());
    EXPECT_EQ(third.claim(), SingleInstance::Claim::claimed);
}

TEST_F(SingleInstanceTest, AMessageReachesTheRunningInstanceAndIsConfirmed) {
    SingleInstance running(path());
    ASSERT_EQ(running.claim(), SingleInstance::Claim::claimed);
    QList<QByteArray> received;
    running.onMessage = [&](const QByteArray& message) { received.append(message); };

    std::optional<bool> delivered;
    SingleInstance::send(path(), "re-open", 10, [&](bool ok) { delivered = ok; });

    // Receipt and confirmation come through separate callbacks, and the test assumes no order
    // between them, so it waits for both.
    ASSERT_TRUE(spinUntil([&] { return delivered.has_value() && !received.isEmpty(); }));
    EXPECT_TRUE(*delivered);
    EXPECT_EQ(received, QList<QByteArray>{"re-open"});
}

TEST_F(SingleInstanceTest, AnOverlongLineIsDroppedUnanswered) {
    SingleInstance running(path());
    ASSERT_EQ(running.claim(), SingleInstance::Claim::claimed);
    int received = 0;
    running.onMessage = [&](const QByteArray&) { ++received; };

    QLocalSocket peer;
    peer.connectToServer(path());
    ASSERT_TRUE(peer.waitForConnected(5000));
    // The line is complete with its newline, so its length is the reason it is dropped.
    peer.write(QByteArray(300, 'x') + '\n');
    peer.flush();

    // The hang-up shows that the line was dealt with. One more turn of the loop lets a late
    // onMessage show itself before the count is checked.
    ASSERT_TRUE(spinUntil([&] { return peer.state() == QLocalSocket::UnconnectedState; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(received, 0);
    EXPECT_TRUE(peer.readAll().isEmpty());
}

TEST_F(SingleInstanceTest, SendingGivesUpAtItsLimitWhenNobodyListens) {
    // Installed before send, so the limit of 2.0 is counted in virtual time: nothing is reported
    // at 1.9, and false at 2.0.
    auto clock = VirtualClock::install();
    std::optional<bool> delivered;
    SingleInstance::send(path(), "re-open", 2.0, [&](bool ok) { delivered = ok; });

    clock->advance(1.9);
    EXPECT_FALSE(delivered.has_value());
    clock->advance(0.1);
    clock->settle();
    EXPECT_EQ(delivered, std::optional<bool>(false));
    VirtualClock::uninstall();
}

} // namespace
