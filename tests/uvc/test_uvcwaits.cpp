#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "sim/SimCamera.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimTime.h"
#include "sim/usb/SimUsbBus.h"
#include "support/LinkTestSupport.h"
#include "uvc/UvcDevice.h"

#include <QtTest>

#include <algorithm>
#include <future>

using namespace zava::pc;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;
using zava::sim::SimFrameFault;
using zava::sim::SimTraceEntry;
using zava::sim::SimTransferFault;
using zava::sim::SimUsbBus;
using Frame = ProtocolMsg::FrmPacket;
using Kind = SimTraceEntry::Kind;

Q_DECLARE_METATYPE(UvcDevice::ErrorType)

namespace {

constexpr uint32_t kLoc = 0x01400000;
// The link's own waits, in link milliseconds: a blocking request's wait before its resend (and again after
// it), one cycle of the device thread, a receiver's polls, the wait for the thread when closing.
constexpr int kSyncWaitMs = 1000;
constexpr int kCycleMs = 20;
constexpr int kReceiverReads = 48;  // a non-blocking request is read on cycles 2 to 49 after its send
constexpr int kCloseWaitMs = 1500;

SimFrameFault answerFault(SimFrameFault::Kind kind, int value, int times, int set, int id) {
    SimFrameFault f;
    f.kind = kind;
    f.value = value;
    f.times = times;
    f.set = set;
    f.id = id;
    return f;
}

QList<qint64> timesOf(const SimCamera& cam, Kind kind) {
    QList<qint64> out;
    for (const SimTraceEntry& e : transfers(cam, kind)) {
        if (e.selector == UvcDevice::kCommandSelector) {
            out.append(e.timeUs);
        }
    }
    return out;
}

}  // namespace

// Each wait of the camera link against a camera that answers just inside it and just outside it, on both
// clocks at the same scale, so a wait made shorter or longer shows.
class TestUvcWaits : public QObject {
    Q_OBJECT

    std::unique_ptr<SimUsbBus> bus_;
    std::shared_ptr<SimCamera> cam_;

    void setScale(double scale) {
        TimeScale::setScale(scale);
        zava::sim::SimTime::setScale(scale);
    }

    std::unique_ptr<UvcDevice> openDevice(bool manual = false) {
        auto dev = std::make_unique<UvcDevice>(bus_->service(kLoc), UvcDevice::DevModeUvc);
        dev->setManualCycles(manual);
        return dev->open() == 0 ? std::move(dev) : nullptr;
    }

private slots:
    void initTestCase() { qRegisterMetaType<UvcDevice::ErrorType>(); }

    void init() {
        bus_ = std::make_unique<SimUsbBus>();
        cam_ = bus_->plug(SimCameraConfig::camera(kLoc));
        QVERIFY(cam_);
    }

    void cleanup() {
        cam_.reset();
        bus_.reset();
        setScale(1.0);
    }

    // A blocking request waits once, resends, waits once more, then gives up. The answer shows a given
    // time after each request (after the first only, or after every one).
    void blockingWaits_data() {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("delayedAnswers");  // -1: every answer
        QTest::addColumn<UvcDevice::ErrorType>("result");
        QTest::addColumn<int>("resends");
        QTest::newRow("inside the first wait") << kSyncWaitMs * 6 / 10 << 1 << UvcDevice::NoError << 0;
        QTest::newRow("just after the first wait") << kSyncWaitMs * 14 / 10 << 1 << UvcDevice::NoError << 1;
        QTest::newRow("inside the second wait") << kSyncWaitMs * 16 / 10 << -1 << UvcDevice::NoError << 1;
        QTest::newRow("after the second wait") << kSyncWaitMs * 24 / 10 << -1 << UvcDevice::TimeoutError << 1;
    }
    void blockingWaits() {
        QFETCH(int, delayMs);
        QFETCH(int, delayedAnswers);
        QFETCH(UvcDevice::ErrorType, result);
        QFETCH(int, resends);
        // Real time, with margins of 400 ms either side of each wait: a loaded machine (sanitizers, parallel
        // tests) can wake the device thread a few hundred milliseconds late.
        setScale(1.0);
        cam_->addFrameFault(answerFault(SimFrameFault::Kind::DelayMs, delayMs, delayedAnswers, 8, 0x010));
        auto dev = openDevice();
        QVERIFY(dev);
        LogCapture log;
        Frame frame = request(8, 0x010);
        QByteArray answer;
        QCOMPARE(dev->sendMsgSync(frame, answer), result);
        QCOMPARE(answer.size(), result == UvcDevice::NoError ? 4 : 0);
        QCOMPARE(log.count("Try to resend packet: seq ="), resends);
        QCOMPARE(timesOf(*cam_, Kind::Set).size(), 1 + resends);
    }

    // One read per cycle while an answer is not ready; the first read two cycles after the send.
    void cyclePeriod() {
        constexpr int kNotReady = 12;
        cam_->addFrameFault(answerFault(SimFrameFault::Kind::DelayGets, kNotReady, 1, 8, 0x010));
        auto dev = openDevice();
        QVERIFY(dev);
        Frame frame = request(8, 0x010);
        QByteArray answer;
        QCOMPARE(dev->sendMsgSync(frame, answer), UvcDevice::NoError);
        const QList<qint64> sets = timesOf(*cam_, Kind::Set);
        const QList<qint64> gets = timesOf(*cam_, Kind::Get);
        QCOMPARE(sets.size(), 1);
        QCOMPARE(gets.size(), kNotReady + 1);
        const qint64 cycleUs = kCycleMs * 1000;
        // Waits never end early; the late end is bounded loosely (a loaded machine wakes threads late).
        QVERIFY2(gets.first() - sets.first() >= 2 * cycleUs * 9 / 10,
                 qPrintable(QString::number(gets.first() - sets.first())));
        QList<qint64> gaps;
        for (int i = 1; i < gets.size(); ++i) {
            gaps.append(gets[i] - gets[i - 1]);
        }
        std::sort(gaps.begin(), gaps.end());
        QVERIFY2(gaps.first() >= cycleUs * 9 / 10, qPrintable(QString::number(gaps.first())));
        QVERIFY2(gaps.at(gaps.size() / 2) < cycleUs * 19 / 10,
                 qPrintable(QString::number(gaps.at(gaps.size() / 2))));
    }

    // A non-blocking request is read a fixed number of times, then dropped: an answer ready at the last
    // read is delivered, one ready a read later never is. Counted in cycles, which never scale.
    void receiverReads_data() {
        QTest::addColumn<int>("notReady");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("ready at the last read") << kReceiverReads - 1 << true;
        QTest::newRow("ready one read too late") << kReceiverReads << false;
    }
    void receiverReads() {
        QFETCH(int, notReady);
        QFETCH(bool, delivered);
        cam_->modify([](zava::sim::SimCameraState& s) { s.faceFocus = 6; });
        cam_->addFrameFault(answerFault(SimFrameFault::Kind::DelayGets, notReady, 1, 1, 0x1D2));
        auto dev = openDevice(true);
        QVERIFY(dev);
        AnswerReceiver receiver;
        Frame frame = request(1, 0x1D2, 13);
        QCOMPARE(dev->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onOne"), &receiver),
                 UvcDevice::NoError);
        for (int i = 0; i < kReceiverReads + 10 && dev->queuedPackets() > 0; ++i) {
            QVERIFY(dev->cycleOnce());
        }
        QCOMPARE(dev->queuedPackets(), 0);
        QCOMPARE(timesOf(*cam_, Kind::Get).size(), delivered ? notReady + 1 : kReceiverReads);
        QCOMPARE(receiver.calls, delivered ? QList<QList<int>>{{6}} : QList<QList<int>>{});
    }

    // Closing waits a while for the device thread, then says it is still busy and waits on.
    void closeWait_data() {
        QTest::addColumn<int>("blockMs");
        QTest::addColumn<int>("busyWarnings");
        QTest::newRow("transfer ends inside the wait") << kCloseWaitMs * 6 / 10 << 0;
        QTest::newRow("transfer ends after the wait") << kCloseWaitMs * 14 / 10 << 1;
    }
    void closeWait() {
        QFETCH(int, blockMs);
        QFETCH(int, busyWarnings);
        SimTransferFault f;
        f.kind = SimTransferFault::Kind::Block;
        f.value = blockMs;
        f.direction = SimTransferFault::Direction::Set;
        cam_->addTransferFault(f);
        auto dev = openDevice();
        QVERIFY(dev);
        LogCapture log;
        Frame frame = request(8, 0x066, 13);
        QCOMPARE(dev->sendMsgAsync(frame, false), UvcDevice::NoError);
        QTRY_COMPARE_WITH_TIMEOUT(dev->queuedPackets(), 0, 5000);  // the thread is inside the blocked SET
        dev->close();
        QVERIFY(dev->link().isFinished());
        QCOMPARE(log.count("Device thread is still busy"), busyWarnings);
    }
};

QTEST_GUILESS_MAIN(TestUvcWaits)
#include "test_uvcwaits.moc"
