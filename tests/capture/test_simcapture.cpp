/*
 * Drives the simulated capture device through sessions, locking and frame delivery, and checks
 * exact time comparison and id formatting beside it. Frames are pushed into the device or
 * generated by a source, a session with an input carries them to its sink, and the sink runs on a
 * thread other than the test's. Sessions follow one order: create, add the input, set the sink,
 * start, wait for deliveries, stop. Counters on the device outlive its sessions, so tests read
 * them after a session has stopped or been destroyed.
 */
#include "platform/capture/MediaTime.h"
#include "sim/capture/SimCaptureDevice.h"
#include "sim/capture/SimCaptureSystem.h"

#include <QtTest>

#include <atomic>
#include <set>
#include <thread>

using zava::pc::platform::CaptureSample;
using zava::pc::platform::CaptureSession;
using zava::pc::platform::MediaTime;
using zava::sim::SimCaptureDevice;
using zava::sim::SimCaptureSystem;

// Lets QTest carry MediaTime in its data tables, which hold values as QVariant; addColumn and
// QFETCH need it.
Q_DECLARE_METATYPE(MediaTime)

class TestSimCapture : public QObject {
    Q_OBJECT
private slots:
    void compareExactly_data() {
        QTest::addColumn<MediaTime>("a");
        QTest::addColumn<MediaTime>("b");
        QTest::addColumn<int>("order");
        const MediaTime t{1000000, 30000030};
        // Cross-multiplied, 1000000 * 30 = 30000000 is less than 30000030, so T is shorter by a
        // hair that rounding could hide.
        QTest::newRow("T is shorter than 1/30 s") << t << MediaTime{1, 30} << -1;
        // Here 1000000 * 10000000 exceeds 333333 * 30000030 by just 10 in 10^13, so the comparison
        // has to be exact.
        QTest::newRow("T is longer than 333333 x 100 ns") << t << MediaTime{333333, 10000000} << 1;
        QTest::newRow("same rational, other terms") << t << MediaTime{2000000, 60000060} << 0;
        QTest::newRow("1/60 below T") << MediaTime{1, 60} << t << -1;
        // The cross products need about 94 bits, so 64-bit arithmetic would overflow here.
        QTest::newRow("no overflow at the extremes")
            << MediaTime{INT64_MAX, INT32_MAX} << MediaTime{INT64_MAX - 1, INT32_MAX} << 1;
        QTest::newRow("invalid timescale sorts first") << MediaTime{1, 0} << MediaTime{0, 1} << -1;
    }
    void compareExactly() {
        QFETCH(MediaTime, a);
        QFETCH(MediaTime, b);
        QFETCH(int, order);
        QCOMPARE(MediaTime::compare(a, b), order);
        QCOMPARE(MediaTime::compare(b, a), -order);
    }

    void uniqueIdFormatting() {
        // The first number is printed in hex without padding, the other two padded to four digits:
        // 0x3, 0x1234 and 0x00ab give 0x3123400ab.
        QCOMPARE(SimCaptureSystem::uniqueId(0x14200000, 0x0bda, 0x58a1),
                 QStringLiteral("0x142000000bda58a1"));
        QCOMPARE(SimCaptureSystem::uniqueId(0x3, 0x1234, 0x00ab), QStringLiteral("0x3123400ab"));
        SimCaptureSystem sys;
        auto dev = std::make_shared<SimCaptureDevice>();
        sys.addDevice(QStringLiteral("0x1"), dev);
        QCOMPARE(sys.deviceWithUniqueId(QStringLiteral("0x1")).get(), dev.get());
        QVERIFY(!sys.deviceWithUniqueId(QStringLiteral("0x2")));
    }

    void lockingHonoursOccupancy() {
        SimCaptureDevice dev;
        QVERIFY(dev.lockForConfiguration());
        // A format can be set only while the configuration lock is held; the same kind of call
        // after the unlock is refused.
        QVERIFY(dev.setActiveFormat(0, MediaTime{1000000, 30000030}, MediaTime{1000000, 30000030}));
        QCOMPARE(dev.activeFormatIndex(), 0);
        dev.unlockForConfiguration();
        QVERIFY(!dev.setActiveFormat(0, MediaTime{1, 30}, MediaTime{1, 30}));
        dev.setOccupied(true);
        QVERIFY(!dev.lockForConfiguration());
        QVERIFY(!dev.isLocked());
    }

    void framesArriveInOrderOnOneThread() {
        auto dev = std::make_shared<SimCaptureDevice>();
        auto session = dev->createSession();
        QVERIFY(session->addInput());
        QList<QByteArray> seen;
        std::set<std::thread::id> threads;
        session->setSink([&](const CaptureSample& s) {
            seen.append(QByteArray(reinterpret_cast<const char*>(s.data), int(s.size)));
            threads.insert(std::this_thread::get_id());
        });
        for (int i = 0; i < 20; ++i) {
            // Frame i holds i + 1 bytes of value i, so a lost, cut or swapped frame shows up in
            // its length and its content.
            dev->pushFrame(QByteArray(i + 1, char(i)));
        }
        session->startRunning();
        // Waits for the twentieth delivery before stopping, because a stopped session can leave
        // frames in the queue.
        QVERIFY(dev->waitDelivered(20, 10000));
        session->stopRunning();
        QCOMPARE(seen.size(), 20);
        for (int i = 0; i < 20; ++i) {
            QCOMPARE(seen.at(i), QByteArray(i + 1, char(i)));
        }
        QCOMPARE(int(threads.size()), 1);
        QVERIFY(threads.count(std::this_thread::get_id()) == 0);
        QCOMPARE(dev->starts(), 1);
        QCOMPARE(dev->stops(), 1);
    }

    void generatedStreamStopsAfterLastSink() {
        auto dev = std::make_shared<SimCaptureDevice>();
        dev->setFrameSource([] { return SimCaptureDevice::Frame{QByteArray(64, 'x')}; }, 1000);
        std::atomic<bool> inSink{false};
        std::atomic<int> calls{0};
        for (int round = 0; round < 30; ++round) {
            auto session = dev->createSession();
            QVERIFY(session->addInput());
            session->setSink([&](const CaptureSample&) {
                inSink = true;
                ++calls;
                inSink = false;
            });
            // The delivery count runs on across the rounds, so each round waits for two frames
            // beyond the count it started with.
            const qint64 before = dev->framesDelivered();
            session->startRunning();
            QVERIFY(dev->waitDelivered(before + 2, 10000));
            session->stopRunning();
            QVERIFY(!inSink.load());
            // Taken after the stop: destroying the session must not bring one more sink call.
            const int after = calls.load();
            session.reset();
            QCOMPARE(calls.load(), after);
        }
        QCOMPARE(dev->lateSinkCalls(), 0);
    }

    void stopFromInsideTheSinkDoesNotHang() {
        auto dev = std::make_shared<SimCaptureDevice>();
        auto session = dev->createSession();
        QVERIFY(session->addInput());
        CaptureSession* raw = session.get();
        session->setSink([raw](const CaptureSample&) { raw->stopRunning(); });
        dev->pushFrame(QByteArray(16, 'a'));
        dev->pushFrame(QByteArray(16, 'b'));
        session->startRunning();
        QVERIFY(dev->waitDelivered(1, 10000));
        // The stop is called on the delivery thread, so its effect is polled for instead of being
        // checked once.
        QTRY_VERIFY_WITH_TIMEOUT(!session->isRunning(), 10000);
        session.reset();
        QCOMPARE(dev->framesDelivered(), qint64(1));
        // Two frames were pushed and the sink stopped the session during the first, so the second
        // stays queued.
        QCOMPARE(dev->queuedFrames(), 1);
    }

    void sessionWithoutInputCarriesNothing() {
        auto dev = std::make_shared<SimCaptureDevice>();
        dev->setInputFails(true);
        auto session = dev->createSession();
        QVERIFY(!session->addInput());
        int calls = 0;
        session->setSink([&](const CaptureSample&) { ++calls; });
        dev->pushFrame(QByteArray(16, 'a'));
        session->startRunning();
        // A session without an input still counts as running, but it takes nothing from the queue.
        QVERIFY(session->isRunning());
        session->stopRunning();
        QCOMPARE(calls, 0);
        QCOMPARE(dev->queuedFrames(), 1);
        dev->setGone(true);
        QVERIFY(!dev->createSession());
    }
};

QTEST_GUILESS_MAIN(TestSimCapture)
#include "test_simcapture.moc"
