#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "sim/SimCamera.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimTime.h"
#include "sim/usb/SimUsbBus.h"
#include "support/LinkTestSupport.h"
#include "uvc/UvcDevice.h"

#include <QJsonDocument>
#include <QtTest>

#include <atomic>
#include <future>
#include <thread>

using namespace zava::pc;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;
using zava::sim::SimDescriptors;
using zava::sim::SimFrameFault;
using zava::sim::SimTraceEntry;
using zava::sim::SimTransferFault;
using zava::sim::SimUsbBus;
using Frame = ProtocolMsg::FrmPacket;
using zava::pc::platform::UsbVideoControl;
using Kind = SimTraceEntry::Kind;
using FaultKind = SimFrameFault::Kind;

Q_DECLARE_METATYPE(SimDescriptors)
Q_DECLARE_METATYPE(SimFrameFault)
Q_DECLARE_METATYPE(UvcDevice::ErrorType)

namespace {

constexpr uint32_t kLoc = 0x01200000;

Frame request(int set, uint16_t id, int length = 12) {
    Frame f;
    f.addr = uint8_t(0xE0 | (set == 8 && id == 0x001 ? 1 : set));
    f.setCmd(set, id);
    f.setLength(length);
    return f;
}

SimFrameFault fault(FaultKind kind, int value = 0, int times = -1) {
    SimFrameFault f;
    f.kind = kind;
    f.value = value;
    f.times = times;
    return f;
}

// A blocking version request on a helper thread, for tests that drive the device thread's cycles.
std::future<UvcDevice::ErrorType> versionRequestInBackground(UvcDevice& dev, QByteArray& answer) {
    return std::async(std::launch::async, [&dev, &answer] {
        Frame frame = request(8, 0x010);
        return dev.sendMsgSync(frame, answer);
    });
}

QList<SimTraceEntry> framedSets(const SimCamera& cam) {
    QList<SimTraceEntry> out;
    for (const auto& e : transfers(cam, Kind::Set)) {
        if (e.selector == UvcDevice::kCommandSelector) {
            out.append(e);
        }
    }
    return out;
}

}  // namespace

class TestUvcDevice : public QObject {
    Q_OBJECT

    std::unique_ptr<SimUsbBus> bus;
    std::shared_ptr<SimCamera> cam;

    std::unique_ptr<UvcDevice> makeDevice(bool manual = false, bool openIt = true) {
        auto dev = std::make_unique<UvcDevice>(bus->service(kLoc), UvcDevice::DevModeUvc);
        dev->setManualCycles(manual);
        if (openIt) {
            [&] { QCOMPARE(dev->open(), 0); }();
        }
        return dev;
    }

private slots:
    void initTestCase() {
        qRegisterMetaType<UvcDevice::ErrorType>();
        TimeScale::setScale(0.05);
        zava::sim::SimTime::setScale(0.05);
    }

    void init() {
        TimeScale::setScale(0.05);
        bus = std::make_unique<SimUsbBus>();
        cam = bus->plug(SimCameraConfig::camera(kLoc));
        QVERIFY(cam);
    }

    void cleanup() {
        cam.reset();
        bus.reset();
    }

    // ---- open and the descriptor walk

    void descriptorWalk_data() {
        QTest::addColumn<SimDescriptors>("desc");
        QTest::addColumn<int>("pu");
        QTest::addColumn<int>("xu");
        QTest::addColumn<QByteArray>("ctControls");
        QTest::addColumn<QByteArray>("puControls");
        QTest::addColumn<int>("bcd");
        const QByteArray ct = QByteArray::fromHex("0a0a00");
        const QByteArray pu = QByteArray::fromHex("7f17");
        SimDescriptors typical;
        QTest::newRow("typical") << typical << 5 << 6 << ct << pu << 0x0110;
        SimDescriptors twoXu;
        twoXu.extensionUnitIds = {6, 9};
        QTest::newRow("two extension units, last wins") << twoXu << 5 << 9 << ct << pu << 0x0110;
        SimDescriptors noPu;
        noPu.processingUnitId.reset();
        QTest::newRow("no processing unit") << noPu << 2 << 6 << ct << QByteArray() << 0x0110;
        SimDescriptors otherHeader;
        otherHeader.headerSubtype = 2;
        QTest::newRow("header subtype not 1") << otherHeader << 2 << 3 << QByteArray() << QByteArray() << 0;
        SimDescriptors overLong;
        overLong.totalLengthField = 0xFFFF;
        QTest::newRow("wTotalLength beyond the bytes") << overLong << 5 << 6 << ct << pu << 0x0110;
        SimDescriptors truncated;
        truncated.truncateTo = 20;  // header and a cut input terminal
        QTest::newRow("truncated") << truncated << 2 << 3 << QByteArray() << QByteArray() << 0x0110;
        // Hand-made descriptor sets: a VC header of 13 bytes and what follows it.
        auto withHeader = [](const QByteArray& rest) {
            const int total = 13 + rest.size();
            QByteArray h = QByteArray::fromHex("0d24011001");
            h.append(char(total & 0xFF)).append(char(total >> 8));
            h.append(QByteArray::fromHex("000000000101"));
            return h + rest;
        };
        SimDescriptors zeroLength;
        zeroLength.raw =
            withHeader(QByteArray::fromHex("00240606") + QByteArray::fromHex("0824060a00000000"));
        QTest::newRow("bLength 0 ends the walk")
            << zeroLength << 2 << 3 << QByteArray() << QByteArray() << 0x0110;
        SimDescriptors sizeBeyond;
        // A processing unit whose bControlSize (9) runs past its bLength (10), then an extension unit.
        sizeBeyond.raw =
            withHeader(QByteArray::fromHex("0a24050501000009ffff"
                                           "0424060a"));
        QTest::newRow("bControlSize beyond bLength")
            << sizeBeyond << 2 << 10 << QByteArray() << QByteArray() << 0x0110;
        SimDescriptors shortTerminal;
        // An input terminal too short to hold bControlSize.
        shortTerminal.raw = withHeader(QByteArray::fromHex("0824020100020000"));
        QTest::newRow("input terminal without bControlSize")
            << shortTerminal << 2 << 3 << QByteArray() << QByteArray() << 0x0110;
        SimDescriptors empty;
        empty.raw = QByteArray();
        QTest::newRow("no descriptors") << empty << 2 << 3 << QByteArray() << QByteArray() << 0;
    }
    void descriptorWalk() {
        QFETCH(SimDescriptors, desc);
        QFETCH(int, pu);
        QFETCH(int, xu);
        QFETCH(QByteArray, ctControls);
        QFETCH(QByteArray, puControls);
        QFETCH(int, bcd);
        SimCameraConfig config = SimCameraConfig::camera(0x01300000);
        config.descriptors = desc;
        QVERIFY(bus->plug(config));
        UvcDevice dev(bus->service(0x01300000), UvcDevice::DevModeUvc);
        dev.setManualCycles(true);
        dev.open();
        QCOMPARE(int(dev.ctUnitId()), 1);
        QCOMPARE(int(dev.puUnitId()), pu);
        QCOMPARE(int(dev.xuUnitId()), xu);
        QCOMPARE(dev.ctControls().toHex(), ctControls.toHex());
        QCOMPARE(dev.puControls().toHex(), puControls.toHex());
        QCOMPARE(int(dev.uvcVersion()), bcd);
    }

    void openResult_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("running");
        QTest::newRow("success") << int(UsbVideoControl::OpenResult::Success) << 0 << true;
        QTest::newRow("exclusive access") << int(UsbVideoControl::OpenResult::ExclusiveAccess) << 0 << true;
        QTest::newRow("failed") << int(UsbVideoControl::OpenResult::Failed) << -1 << false;
    }
    void openResult() {
        QFETCH(int, result);
        QFETCH(int, expected);
        QFETCH(bool, running);
        cam->setOpenResult(UsbVideoControl::OpenResult(result));
        UvcDevice dev(bus->service(kLoc), UvcDevice::DevModeUvc);
        QCOMPARE(dev.open(), expected);
        QCOMPARE(dev.isRunning(), running);
        dev.close();
        QVERIFY(!dev.isRunning());
        QVERIFY(!dev.isOpen());
    }

    // ---- blocking sends

    void sendSync_data() {
        QTest::addColumn<QList<SimFrameFault>>("faults");
        QTest::addColumn<UvcDevice::ErrorType>("result");
        QTest::addColumn<int>("answerSize");
        QTest::addColumn<int>("sets");
        QTest::addColumn<int>("resends");
        QTest::addColumn<QString>("expectedLog");  // logged once; empty: nothing to look for
        using L = QList<SimFrameFault>;
        QTest::newRow("status 0") << L{} << UvcDevice::NoError << 4 << 1 << 0 << QString();
        QTest::newRow("status 3") << L{fault(FaultKind::Status, 3)} << UvcDevice::StatusError << 4 << 1 << 0
                                  << QString();
        QTest::newRow("status 5") << L{fault(FaultKind::Status, 5)} << UvcDevice::TimeoutError << 4 << 1 << 0
                                  << QString();
        QTest::newRow("never answered")
            << L{fault(FaultKind::NoAnswer)} << UvcDevice::TimeoutError << 0 << 2 << 1 << QString();
        QTest::newRow("only the resend answered")
            << L{fault(FaultKind::AnswerOnlyResend)} << UvcDevice::NoError << 4 << 2 << 1 << QString();
        QTest::newRow("version 2 answer")
            << L{fault(FaultKind::Version2)} << UvcDevice::NoError << 4 << 1 << 0 << QString();
        // No status byte is never a success.
        QTest::newRow("header only") << L{fault(FaultKind::HeaderOnly)} << UvcDevice::StatusError << 0 << 1
                                     << 0 << QString("Answer without status byte");
        // Stray frames are ignored with their own message; the resend brings the real answer.
        const QList<QPair<FaultKind, QString>> strays{
            {FaultKind::WrongSeq, QString()},
            {FaultKind::RequestFrame, "Req frame is not supported at present"},
            {FaultKind::WrongReceiver, "Invalid receiver:"},
            {FaultKind::BadCrc16, "Msg check failed, ret_val = 5"},
            {FaultKind::BadCrc8, "Msg check failed, ret_val = 4"},
            {FaultKind::BadHead, QString()},
            {FaultKind::LengthBeyond, "Msg check failed, ret_val = 3"},
            {FaultKind::LengthBelowHeader, "Msg check failed, ret_val = 3"},
        };
        for (const auto& stray : strays) {
            QTest::newRow(qPrintable(QString("stray answer %1").arg(int(stray.first))))
                << L{fault(stray.first, 0, 1)} << UvcDevice::NoError << 4 << 2 << 1 << stray.second;
        }
    }
    void sendSync() {
        QFETCH(QList<SimFrameFault>, faults);
        QFETCH(UvcDevice::ErrorType, result);
        QFETCH(int, answerSize);
        QFETCH(int, sets);
        QFETCH(int, resends);
        QFETCH(QString, expectedLog);
        for (const auto& f : faults) {
            cam->addFrameFault(f);
        }
        auto dev = makeDevice();
        LogCapture log;
        Frame frame = request(8, 0x010);
        QByteArray answer;
        QCOMPARE(dev->sendMsgSync(frame, answer), result);
        QCOMPARE(answer.size(), answerSize);
        if (answerSize == 4) {
            QCOMPARE(answer.toHex(), QByteArray("10000003"));
        }
        const auto setsSeen = framedSets(*cam);
        QCOMPARE(setsSeen.size(), sets);
        for (const auto& s : setsSeen) {
            QCOMPARE(s.data, setsSeen.first().data);  // a resend repeats the same bytes
            QCOMPARE(int(s.seq), 0);
        }
        QCOMPARE(log.count("Try to resend packet: seq ="), resends);
        if (!expectedLog.isEmpty()) {
            QCOMPARE(log.count(expectedLog), 1);
        }
        QCOMPARE(dev->queuedPackets(), 0);
        // The caller's frame went out in wire order.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(frame.bytes()), 12),
                 setsSeen.first().data.left(12));
    }

    // ---- checks before sending

    void sendChecks_data() {
        QTest::addColumn<int>("function");  // 0 sync, 1 non-blocking, 2 async, 3 direct
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<int>("mode");
        QTest::addColumn<UvcDevice::ErrorType>("result");
        const char* names[] = {"sync", "non-blocking", "async", "direct"};
        for (int fn = 0; fn < 4; ++fn) {
            QTest::newRow(qPrintable(QString("%1 length 61").arg(names[fn])))
                << fn << 61 << true << int(UvcDevice::DevModeUvc) << UvcDevice::LengthError;
            QTest::newRow(qPrintable(QString("%1 length 60").arg(names[fn])))
                << fn << 60 << true << int(UvcDevice::DevModeUvc) << UvcDevice::NoError;
            QTest::newRow(qPrintable(QString("%1 never opened").arg(names[fn])))
                << fn << 12 << false << int(UvcDevice::DevModeUvc) << UvcDevice::NotOpenError;
            QTest::newRow(qPrintable(QString("%1 net mode before open check").arg(names[fn])))
                << fn << 61 << false << int(UvcDevice::DevModeNet) << UvcDevice::NetModeError;
        }
    }
    void sendChecks() {
        QFETCH(int, function);
        QFETCH(int, length);
        QFETCH(bool, opened);
        QFETCH(int, mode);
        QFETCH(UvcDevice::ErrorType, result);
        UvcDevice dev(bus->service(kLoc), UvcDevice::DevMode(mode));
        if (opened) {
            QCOMPARE(dev.open(), 0);
        }
        AnswerReceiver receiver;
        Frame frame = request(8, 0x010, length);
        QByteArray answer;
        UvcDevice::ErrorType got = UvcDevice::NoError;
        switch (function) {
            case 0:
                got = dev.sendMsgSync(frame, answer);
                break;
            case 1:
                got = dev.sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onOne"), &receiver);
                break;
            case 2:
                got = dev.sendMsgAsync(frame, true);
                break;
            default:
                got = dev.sendMsgAsyncDirectly(frame);
                break;
        }
        QCOMPARE(got, result);
        if (result == UvcDevice::NoError) {
            QTRY_COMPARE(framedSets(*cam).size(), 1);
            const QByteArray wire = framedSets(*cam).first().data;
            QCOMPARE(wire.size(), 60);
        } else {
            QCOMPARE(framedSets(*cam).size(), 0);
        }
    }

    void asyncFlags_data() {
        QTest::addColumn<bool>("needAck");
        QTest::addColumn<int>("flags");
        QTest::newRow("no ack") << false << 0x10;
        QTest::newRow("ack") << true << 0x12;
    }
    void asyncFlags() {
        QFETCH(bool, needAck);
        QFETCH(int, flags);
        auto dev = makeDevice(true);
        Frame frame = request(8, 0x066, 13);
        QCOMPARE(dev->sendMsgAsync(frame, needAck), UvcDevice::NoError);
        QVERIFY(dev->cycleOnce());
        QCOMPARE(dev->queuedPackets(), 0);  // an async frame leaves the list when it is sent
        const auto sets = framedSets(*cam);
        QCOMPARE(sets.size(), 1);
        QCOMPARE(int(sets.first().flags), flags);
        QVERIFY(sets.first().data.mid(13).count('\0') == 47);  // zero beyond the frame
    }

    // ---- the device thread's cycles, driven by hand

    void firstCycleNeverReads() {
        TimeScale::setScale(1.0);
        auto dev = makeDevice(true);
        QByteArray answer;
        auto result = versionRequestInBackground(*dev, answer);
        QTRY_COMPARE(dev->queuedPackets(), 1);
        QVERIFY(dev->cycleOnce());  // N: SET
        QCOMPARE(countKind(*cam, Kind::Set), 1);
        QCOMPARE(countKind(*cam, Kind::Get), 0);
        QVERIFY(dev->cycleOnce());  // N+1: no read
        QCOMPARE(countKind(*cam, Kind::Get), 0);
        QVERIFY(dev->cycleOnce());  // N+2: the answer
        QCOMPARE(countKind(*cam, Kind::Get), 1);
        QCOMPARE(result.get(), UvcDevice::NoError);
        QCOMPARE(answer.size(), 4);
    }

    void nonBlockingBackToBack() {
        auto dev = makeDevice(true);
        AnswerReceiver receiver;
        cam->modify([](zava::sim::SimCameraState& s) {
            s.gestureControl = 7;
            s.buttonSwitch = 9;
            s.faceFocus = 4;
        });
        Frame a = request(3, 0x092);
        Frame b = request(1, 0x1D2, 13);
        QCOMPARE(dev->sendMsgSyncNonBlock(a, QSharedPointer<QString>::create("onTwo"), &receiver),
                 UvcDevice::NoError);
        QCOMPARE(dev->sendMsgSyncNonBlock(b, QSharedPointer<QString>::create("onOne"), &receiver),
                 UvcDevice::NoError);
        QVERIFY(dev->cycleOnce());
        QVERIFY(dev->cycleOnce());
        // Two cycles, two SETs in queue order, and no read yet.
        auto trace = cam->trace();
        QList<Kind> kinds;
        for (const auto& e : trace) {
            if (e.kind == Kind::Set || e.kind == Kind::Get) {
                kinds.append(e.kind);
            }
        }
        QCOMPARE(kinds, (QList<Kind>{Kind::Set, Kind::Set}));
        const auto sets = framedSets(*cam);
        QCOMPARE(int(sets[0].id), 0x092);
        QCOMPARE(int(sets[1].id), 0x1D2);
        QVERIFY(sets[0].seq < sets[1].seq);
        for (int i = 0; i < 4 && receiver.calls.size() < 2; ++i) {
            QVERIFY(dev->cycleOnce());
        }
        QCOMPARE(receiver.calls, (QList<QList<int>>{{7, 9}, {4}}));
        QCOMPARE(dev->queuedPackets(), 0);
    }

    // A camera that keeps only its newest answer: the older request's answer is lost, never delivered with
    // the newer one's data, and the request is dropped after its polls.
    void latestOnlyAnswerRegister() {
        cam->setAnswerMode(zava::sim::SimAnswerMode::LatestOnly);
        cam->modify([](zava::sim::SimCameraState& s) {
            s.gestureControl = 7;
            s.buttonSwitch = 9;
            s.faceFocus = 4;
        });
        auto dev = makeDevice(true);
        AnswerReceiver receiver;
        Frame a = request(3, 0x092);
        Frame b = request(1, 0x1D2, 13);
        QCOMPARE(dev->sendMsgSyncNonBlock(a, QSharedPointer<QString>::create("onTwo"), &receiver),
                 UvcDevice::NoError);
        QCOMPARE(dev->sendMsgSyncNonBlock(b, QSharedPointer<QString>::create("onOne"), &receiver),
                 UvcDevice::NoError);
        int cycles = 0;
        while (dev->queuedPackets() > 0 && cycles < 200) {
            QVERIFY(dev->cycleOnce());
            ++cycles;
        }
        QCOMPARE(dev->queuedPackets(), 0);
        QCOMPARE(receiver.calls, (QList<QList<int>>{{4}}));
        QCOMPARE(cycles, 51);  // the first request went out in cycle 1 and is dropped at its 50th poll
    }

    void nonBlockingRouting_data() {
        QTest::addColumn<int>("set");
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("status");  // -1: as the camera answers, -2: no status byte
        QTest::addColumn<QList<QList<int>>>("calls");
        QTest::addColumn<QString>("log");
        QTest::newRow("AI short status")
            << 3 << 0x092 << "onTwo" << 12 << -1 << QList<QList<int>>{{1, 2}} << QString();
        QTest::newRow("face focus") << 1 << 0x1D2 << "onOne" << 13 << -1 << QList<QList<int>>{{3}}
                                    << QString();
        QTest::newRow("run status") << 1 << 0x3C2 << "onOne" << 14 << -1 << QList<QList<int>>{{4}}
                                    << QString();
        QTest::newRow("error status") << 3 << 0x092 << "onTwo" << 12 << 3 << QList<QList<int>>{}
                                      << "in cmd set AI, cmd id AI_FETCH_SHORT_STATUS";
        // An answer without its status byte is an error response, never a delivery.
        QTest::newRow("header only") << 3 << 0x092 << "onTwo" << 12 << -2 << QList<QList<int>>{}
                                     << "Error response = -1 in cmd set AI";
        QTest::newRow("unknown AI id")
            << 3 << 0x093 << "onTwo" << 13 << 0 << QList<QList<int>>{} << "in AI cmd set";
        QTest::newRow("unknown camera id")
            << 1 << 0x3C4 << "onOne" << 13 << 0 << QList<QList<int>>{} << "in Camera cmd set";
        QTest::newRow("unknown set") << 2 << 0x001 << "onOne" << 13 << 0 << QList<QList<int>>{}
                                     << "Unknown cmd set =";
    }
    void nonBlockingRouting() {
        QFETCH(int, set);
        QFETCH(int, id);
        QFETCH(QString, slot);
        QFETCH(int, length);
        QFETCH(int, status);
        QFETCH(QList<QList<int>>, calls);
        QFETCH(QString, log);
        cam->modify([](zava::sim::SimCameraState& s) {
            s.gestureControl = 1;
            s.buttonSwitch = 2;
            s.faceFocus = 3;
            s.devRunStatus = 4;
        });
        if (status >= 0) {
            cam->addFrameFault(fault(FaultKind::Status, status));
        } else if (status == -2) {
            cam->addFrameFault(fault(FaultKind::HeaderOnly));
        }
        auto dev = makeDevice(true);
        AnswerReceiver receiver;
        LogCapture capture;
        Frame frame = request(set, uint16_t(id), length);
        QCOMPARE(dev->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create(slot), &receiver),
                 UvcDevice::NoError);
        for (int i = 0; i < 5 && dev->queuedPackets() > 0; ++i) {
            QVERIFY(dev->cycleOnce());
        }
        QCOMPARE(dev->queuedPackets(), 0);
        QCOMPARE(receiver.calls, calls);
        if (!log.isEmpty()) {
            QCOMPARE(capture.count(log), 1);
        }
    }

    void nonBlockingDroppedAfter50Cycles() {
        cam->addFrameFault(fault(FaultKind::NoAnswer));
        auto dev = makeDevice(true);
        AnswerReceiver receiver;
        Frame frame = request(3, 0x092);
        dev->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onTwo"), &receiver);
        int cycles = 0;
        while (dev->queuedPackets() > 0 && cycles < 200) {
            QVERIFY(dev->cycleOnce());
            ++cycles;
        }
        // Sent in cycle 1, skipped in cycle 2, read in the cycles that bring polls to 2..49, gone at 50.
        QCOMPARE(cycles, 51);
        QCOMPARE(countKind(*cam, Kind::Get), 48);
        QVERIFY(receiver.calls.isEmpty());
    }

    void receiverDeletedInFlight() {
        auto dev = makeDevice(true);
        auto* receiver = new AnswerReceiver;
        Frame frame = request(3, 0x092);
        dev->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onTwo"), receiver);
        QVERIFY(dev->cycleOnce());
        QCOMPARE(dev->queuedPackets(), 1);
        delete receiver;
        QCOMPARE(dev->queuedPackets(), 0);
        for (int i = 0; i < 4; ++i) {
            QVERIFY(dev->cycleOnce());
        }
    }

    // A receiver destroyed on its own thread while the camera object is destroyed on another: neither may
    // reach the other once it is gone (the sanitizer watches).
    void receiverAndDeviceDestroyedTogether() {
        for (int i = 0; i < 200; ++i) {
            auto dev = makeDevice(true);
            std::atomic<int> step{0};
            std::thread other([&] {
                auto* receiver = new AnswerReceiver;
                Frame frame = request(3, 0x092);
                dev->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onTwo"), receiver);
                step = 1;
                while (step.load() != 2) {
                }
                delete receiver;
            });
            while (step.load() != 1) {
            }
            step = 2;
            dev.reset();
            other.join();
        }
    }

    void upgradingHoldsFrames() {
        auto dev = makeDevice(true);
        dev->setDevMode(UvcDevice::DevModeUpgrading);
        Frame a = request(8, 0x066, 13);
        Frame b = request(8, 0x064, 17);
        dev->sendMsgAsync(a, false);
        dev->sendMsgAsync(b, false);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(dev->cycleOnce());
        }
        QCOMPARE(countKind(*cam, Kind::Set) + countKind(*cam, Kind::Get), 0);
        dev->setDevMode(UvcDevice::DevModeUvc);
        QVERIFY(dev->cycleOnce());
        QVERIFY(dev->cycleOnce());
        const auto sets = framedSets(*cam);
        QCOMPARE(sets.size(), 2);
        QCOMPARE(int(sets[0].id), 0x066);
        QCOMPARE(int(sets[1].id), 0x064);
    }

    void failedSetEndsThread() {
        SimTransferFault f;
        f.kind = SimTransferFault::Kind::Fail;
        f.direction = SimTransferFault::Direction::Set;
        f.selector = UvcDevice::kCommandSelector;
        cam->addTransferFault(f);
        auto dev = makeDevice();
        LogCapture log;
        Frame frame = request(8, 0x066, 13);
        dev->sendMsgAsync(frame, false);
        QTRY_VERIFY(dev->isFinished());
        QCOMPARE(log.count("UVS_SET failed, expected len 13 != sent len -1"), 1);
        // Nothing carries frames any more: later sends fail at once instead of timing out.
        Frame again = request(8, 0x010);
        QByteArray answer;
        QCOMPARE(dev->sendMsgSync(again, answer), UvcDevice::SendError);
        QCOMPARE(log.count("Try to resend packet"), 0);
        // Opened again, it has a device thread again.
        dev->close();
        QCOMPARE(dev->open(), 0);
        Frame third = request(8, 0x010);
        QCOMPARE(dev->sendMsgSync(third, answer), UvcDevice::NoError);
    }

    void failedSetWakesWaiter() {
        TimeScale::setScale(1.0);
        SimTransferFault f;
        f.kind = SimTransferFault::Kind::ShortCount;
        f.value = 30;
        f.direction = SimTransferFault::Direction::Set;
        f.selector = UvcDevice::kCommandSelector;
        cam->addTransferFault(f);
        auto dev = makeDevice(true);
        QByteArray answer;
        auto result = versionRequestInBackground(*dev, answer);
        QTRY_COMPARE(dev->queuedPackets(), 1);
        QVERIFY(!dev->cycleOnce());
        QCOMPARE(result.get(), UvcDevice::SendError);
    }

    // The camera leaves the bus while a caller waits for its answer: the caller learns of it as a failure,
    // and later sends fail at once.
    void cameraLeavesDuringWait() {
        cam->addFrameFault(fault(FaultKind::NoAnswer));
        auto dev = makeDevice();
        // The camera leaves right after it took the request, whatever the machine's load.
        cam->setTransferHook([this](SimCamera& c, const SimTraceEntry& e) {
            if (e.kind == Kind::Set && e.selector == UvcDevice::kCommandSelector) {
                bus->unplug(c.location());
            }
        });
        LogCapture log;
        QByteArray answer;
        auto result = versionRequestInBackground(*dev, answer);
        QCOMPARE(result.get(), UvcDevice::SendError);
        const auto sets = framedSets(*cam);
        QCOMPARE(sets.size(), 2);  // the request, then its resend to a camera no longer there
        QCOMPARE(sets.last().result, -1);
        QVERIFY(answer.isEmpty());
        QCOMPARE(log.count("UVS_SET failed"), 1);  // the resend found the camera gone
        QTRY_VERIFY(dev->isFinished());
        Frame again = request(8, 0x010);
        QCOMPARE(dev->sendMsgSync(again, answer), UvcDevice::SendError);
    }

    void closeWhileBusy_data() {
        QTest::addColumn<bool>("upgrading");
        QTest::addColumn<int>("blockMs");
        QTest::newRow("upgrading sleep") << true << 0;
        QTest::newRow("blocked transfer") << false << 3000;
    }
    void closeWhileBusy() {
        QFETCH(bool, upgrading);
        QFETCH(int, blockMs);
        TimeScale::setScale(1.0);
        if (blockMs) {
            SimTransferFault f;
            f.kind = SimTransferFault::Kind::Block;
            f.value = blockMs;
            f.direction = SimTransferFault::Direction::Set;
            cam->addTransferFault(f);
        }
        auto dev = makeDevice();
        if (upgrading) {
            dev->setDevMode(UvcDevice::DevModeUpgrading);
        } else {
            Frame frame = request(8, 0x066, 13);
            dev->sendMsgAsync(frame, false);
            QTRY_COMPARE(dev->queuedPackets(), 0);  // the thread is inside the blocked SET now
        }
        dev->close();
        QVERIFY(dev->isFinished());
        QVERIFY(!dev->isOpen());
        dev.reset();
    }

    // ---- identity

    void deviceInfo() {
        cam->modify([](zava::sim::SimCameraState& s) {
            s.productIndex = 2;
            s.branchIndex = 0;
            s.platformIndex = 5;
            s.buildIndex = 0;
            s.version = 0x03000010;
            s.seqid = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f1011121314151617");
            s.socver = 3;
            s.sn = "abc123def45678";
        });
        auto dev = makeDevice();
        QVERIFY(dev->initDev());
        const QJsonObject info = dev->devInfo();
        QCOMPARE(info.value("product").toString(), QString("Quorix_dulo_2P"));
        QCOMPARE(info.value("branch").toString(), QString("PX_E"));
        QCOMPARE(info.value("platform").toString(), QString("SSC339G"));
        QCOMPARE(info.value("status").toString(), QString("release"));
        QCOMPARE(info.value("version").toString(), QString("3.0.0.16"));
        QCOMPARE(info.value("seqid").toString(), QString("000102030405060708090A0B0C0D0E0F1011121314151617"));
        QCOMPARE(info.value("systype").toInt(), 1);
        QCOMPARE(info.value("socver").toInt(), 3);
        QCOMPARE(info.value("devsn").toString(), QString("abc123def45678"));
        QCOMPARE(info.size(), 9);
        QCOMPARE(dev->sn(), QString("abc123def45678"));
        QCOMPARE(dev->name(), QString("QUORIX_DoDodu_ABC123DEF45678"));
        QCOMPARE(dev->version(), QString("3.0.0.16"));
        QCOMPARE(dev->systype(), 1);
        QCOMPARE(dev->socver(), 3);
        QVERIFY(!dev->ip().isEmpty());
        // The four requests, in order.
        QList<int> ids;
        for (const auto& c : cam->commands()) {
            ids.append(c.id);
        }
        QCOMPARE(ids, (QList<int>{0x060, 0x010, 0x065, 0x063}));
        GlobalParams::get().releaseAnIpAddr(dev->ip());
    }

    void deviceInfoOutOfRange_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("value");
        QTest::newRow("product 6") << 0 << 6;
        QTest::newRow("branch 2") << 1 << 2;
        QTest::newRow("platform 7") << 2 << 7;
        QTest::newRow("build 3") << 3 << 3;
        QTest::newRow("product 0x80") << 0 << 0x80;
    }
    void deviceInfoOutOfRange() {
        QFETCH(int, index);
        QFETCH(int, value);
        cam->modify([&](zava::sim::SimCameraState& s) {
            uint8_t* fields[] = {&s.productIndex, &s.branchIndex, &s.platformIndex, &s.buildIndex};
            *fields[index] = uint8_t(value);
            s.socver = 3;
        });
        auto dev = makeDevice();
        QVERIFY(dev->initDev());
        QVERIFY(dev->devInfo().isEmpty());
        QCOMPARE(dev->systype(), 1);
        QCOMPARE(dev->socver(), 0);
        QCOMPARE(dev->sn(), QString::fromLatin1(cam->stateSnapshot().uuid.toHex().toUpper().right(14)));
        GlobalParams::get().releaseAnIpAddr(dev->ip());
    }

    void serialNumber_data() {
        QTest::addColumn<QByteArray>("sn");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("fromSeqid");
        QTest::newRow("ok") << QByteArray("QX0012ab34cd56") << false << false;
        QTest::newRow("request fails") << QByteArray("QX0012ab34cd56") << true << true;
        QTest::newRow("13 bytes") << QByteArray("QX0012ab34cd5") << false << true;
        QTest::newRow("15 bytes") << QByteArray("QX0012ab34cd567") << false << true;
        QTest::newRow("nul inside") << QByteArray("QX0012\0\0\0\0\0\0\0\0", 14) << false << false;
    }
    void serialNumber() {
        QFETCH(QByteArray, sn);
        QFETCH(bool, fails);
        QFETCH(bool, fromSeqid);
        cam->modify([&](zava::sim::SimCameraState& s) { s.sn = sn; });
        if (fails) {
            SimFrameFault f = fault(FaultKind::Status, 3);
            f.set = 8;
            f.id = 0x063;
            cam->addFrameFault(f);
        }
        auto dev = makeDevice();
        QVERIFY(dev->initDev());
        const QString seqid = dev->devInfo().value("seqid").toString();
        const QString expected = fromSeqid ? seqid.right(14) : QString::fromLatin1(sn.constData());
        QCOMPARE(dev->devInfo().value("devsn").toString(), expected);
        QCOMPARE(dev->sn(), expected);
        GlobalParams::get().releaseAnIpAddr(dev->ip());
    }

    void shortAnswers_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("keep");  // data bytes left; -1: uuid of `uuidSize`
        QTest::addColumn<int>("uuidSize");
        QTest::addColumn<bool>("initOk");
        QTest::newRow("uuid 23 bytes") << 0x060 << -1 << 23 << false;
        QTest::newRow("uuid 25 bytes") << 0x060 << -1 << 25 << false;
        QTest::newRow("version 3 bytes") << 0x010 << 3 << 24 << false;
        QTest::newRow("device info 33 bytes") << 0x065 << 33 << 24 << true;
    }
    void shortAnswers() {
        QFETCH(int, id);
        QFETCH(int, keep);
        QFETCH(int, uuidSize);
        QFETCH(bool, initOk);
        if (keep >= 0) {
            SimFrameFault f = fault(FaultKind::TruncateData, keep);
            f.set = 8;
            f.id = id;
            cam->addFrameFault(f);
        } else {
            cam->modify([&](zava::sim::SimCameraState& s) { s.uuid = QByteArray(uuidSize, '\x5a'); });
        }
        auto dev = makeDevice();
        QCOMPARE(dev->initDev(), initOk);
        QCOMPARE(dev->inited(), initOk);
        if (initOk) {
            QVERIFY(dev->devInfo().isEmpty());
            GlobalParams::get().releaseAnIpAddr(dev->ip());
        }
    }

    void refusedBeforeInit() {
        auto dev = makeDevice();
        LogCapture log;
        QVERIFY(dev->getDevUuid().isNull());
        QVERIFY(dev->getDevVersion().isNull());
        QVERIFY(dev->getDevInfo().isEmpty());
        QVERIFY(dev->getDevSn().isNull());
        QCOMPARE(dev->reqDevUpgrade(), -1);
        QCOMPARE(dev->reqDevChangeIpAddr("192.168.88.99"), -1);
        QCOMPARE(log.count("Device has not been inited"), 6);
        dev->close();
        QCOMPARE(countKind(*cam, Kind::Set) + countKind(*cam, Kind::Get), 0);
    }

    void upgradeRequest_data() {
        QTest::addColumn<bool>("upgrading");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("flags");
        QTest::newRow("normal") << false << 3 << 0x10;
        QTest::newRow("upgrading") << true << 0 << 0x12;
    }
    void upgradeRequest() {
        QFETCH(bool, upgrading);
        QFETCH(int, mode);
        QFETCH(int, flags);
        cam->modify([](zava::sim::SimCameraState& s) { s.upgradeRequestDownMs = -1; });
        GlobalParams::get().hostPort = 10086;
        auto dev = makeDevice();
        QVERIFY(dev->initDev());
        const QString ip = dev->ip();
        cam->clearTrace();
        dev->setDevMode(upgrading ? UvcDevice::DevModeUpgrading : UvcDevice::DevModeUvc);
        QCOMPARE(dev->reqDevUpgrade(), 0);
        QTRY_COMPARE(cam->stateSnapshot().upgradeRequests.size(), 1);
        const auto r = cam->stateSnapshot().upgradeRequests.first();
        QCOMPARE(r.hostAddress, Util::verStrToUint(ip.left(ip.lastIndexOf('.')) + ".20"));
        QCOMPARE(int(r.port), int(GlobalParams::get().hostPort));
        QCOMPARE(int(r.mode), mode);
        const auto sets = framedSets(*cam);
        QCOMPARE(sets.size(), 1);
        QCOMPARE(int(sets.first().flags), flags);
        QCOMPARE(sets.first().data.mid(1, 2).toHex(), QByteArray("0013"));
        // The host's address on the camera's segment, last number first: 192.168.n.20 -> 14 n A8 C0.
        const QStringList octets = ip.split('.');
        QCOMPARE(octets.size(), 4);
        QByteArray address;
        address.append(char(20)).append(char(octets[2].toInt())).append(char(octets[1].toInt()));
        address.append(char(octets[0].toInt()));
        QCOMPARE(sets.first().data.mid(12, 4).toHex(' '), address.toHex(' '));
        QCOMPARE(sets.first().data.mid(16, 3).toHex(' '), QByteArray(mode ? "66 27 03" : "66 27 00"));
        // Leaves the bus after the request.
        QTRY_VERIFY(!bus->isAttached(kLoc));
        GlobalParams::get().releaseAnIpAddr(ip);
    }

    void poolExhausted() {
        QStringList taken;
        for (int i = 0; i < 1000; ++i) {
            const QString ip = GlobalParams::get().applyForAnIpAddr("filler" + QByteArray::number(i), true);
            if (ip.isEmpty()) {
                break;
            }
            taken.append(ip);
        }
        auto dev = makeDevice();
        LogCapture log;
        QVERIFY(!dev->initDev());
        QVERIFY(!dev->inited());
        QCOMPARE(log.count("There is no ip for current device"), 1);
        for (const QString& ip : taken) {
            GlobalParams::get().releaseAnIpAddr(ip);
        }
    }

    void changeAddress() {
        auto dev = makeDevice();
        QVERIFY(dev->initDev());
        QCOMPARE(dev->reqDevChangeIpAddr("192.168.88.99"), 0);
        QTRY_COMPARE(cam->stateSnapshot().addressChanges.size(), 1);
        const auto change = cam->stateSnapshot().addressChanges.first();
        QCOMPARE(change.address, Util::verStrToUint("192.168.88.99"));
        QCOMPARE(int(change.mode), 3);
        const auto sets = framedSets(*cam);
        QCOMPARE(int(sets.last().flags), 0x10);
        QCOMPARE(sets.last().data.mid(12, 5).toHex(' '), QByteArray("63 58 a8 c0 03"));
        GlobalParams::get().releaseAnIpAddr(dev->ip());
    }

    void isUpgradeNeeded_data() {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("msg");
        QTest::newRow("newer") << "3.0.0.17" << 1 << "New firmware is available: 3.0.0.17!";
        QTest::newRow("equal") << "3.0.0.16" << 0 << "Current firmware is up to date!";
        QTest::newRow("older") << "3.0.0.9" << 0 << "Current firmware is up to date!";
        QTest::newRow("unknown") << "" << 2 << "Cannot get latest firmware info from server!";
    }
    void isUpgradeNeeded() {
        QFETCH(QString, latest);
        QFETCH(int, result);
        QFETCH(QString, msg);
        auto dev = makeDevice();
        QVERIFY(dev->initDev());
        dev->setLatestVersion(latest);
        QString text;
        QCOMPARE(dev->isUpgradeNeeded(text), result);
        QCOMPARE(text, msg);
        GlobalParams::get().releaseAnIpAddr(dev->ip());
    }

    // ---- several threads on one camera

    void stress() {
        TimeScale::setScale(0.2);
        auto dev = makeDevice();
        AnswerReceiver receiver;
        std::atomic<int> bad{0};
        std::atomic<bool> stop{false};
        auto syncLoop = [&](uint16_t id, int size) {
            for (int i = 0; i < 60; ++i) {
                Frame frame = request(8, id);
                QByteArray answer;
                if (dev->sendMsgSync(frame, answer) != UvcDevice::NoError || answer.size() != size) {
                    ++bad;
                }
            }
        };
        std::thread nonBlocking([&] {
            while (!stop) {
                if (dev->queuedPackets() > 3) {
                    QThread::msleep(1);
                    continue;
                }
                Frame frame = request(3, 0x092);
                dev->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onTwo"), &receiver);
                QThread::msleep(2);
            }
        });
        std::thread a([&] { syncLoop(0x010, 4); });
        std::thread b([&] { syncLoop(0x060, 24); });
        a.join();
        b.join();
        stop = true;
        nonBlocking.join();
        QCOMPARE(bad.load(), 0);
        dev.reset();  // with requests still queued
    }
};

QTEST_GUILESS_MAIN(TestUvcDevice)
#include "test_uvcdevice.moc"
