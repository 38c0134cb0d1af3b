/*
 * Drives a UVC link against a simulated camera on a simulated USB bus, and checks both what the
 * caller gets back and what the camera saw on the wire. A test arms faults or state on the camera,
 * sends frames through the link, then reads the camera's trace, the captured log and the link's
 * queue. Links run in two ways: with their own device thread, where results are waited for, or
 * with manual cycles, where the test calls cycleOnce itself and can count the cycles exactly.
 * Waits follow a global time scale, so tests that count resends choose a scale that outlasts a
 * slow machine, and tests that sit through time-outs shrink it.
 */
#include "comm/TimeScale.h"
#include "sim/SimCamera.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimTime.h"
#include "sim/usb/SimUsbBus.h"
#include "support/LinkTestSupport.h"
#include "uvc/UvcLink.h"

#include <QtTest>

#include <atomic>
#include <future>
#include <thread>

using namespace zava::pc;
using zava::pc::platform::UsbVideoControl;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;
using zava::sim::SimDescriptors;
using zava::sim::SimFrameFault;
using zava::sim::SimTraceEntry;
using zava::sim::SimTransferFault;
using zava::sim::SimUsbBus;
using Frame = ProtocolMsg::FrmPacket;
using Kind = SimTraceEntry::Kind;
using FaultKind = SimFrameFault::Kind;

// addColumn and QFETCH carry values by meta type, so these types must be declared at global scope
// before the class uses them. Declaring SimFrameFault also covers the QList of faults that
// sendSync uses as a column.
Q_DECLARE_METATYPE(SimDescriptors)
Q_DECLARE_METATYPE(SimFrameFault)
Q_DECLARE_METATYPE(UvcLink::ErrorType)

namespace {

// Bus location of the camera plugged before a test. descriptorWalk plugs its own camera at another
// location, so the two do not collide.
constexpr uint32_t kLoc = 0x01200000;

// The client's table, as a camera object would fill it for the two answers these tests ask for.
const std::vector<UvcLink::AnswerRoute> kRoutes{
    {3, "AI", 0x092, "AI_FETCH_SHORT_STATUS", 2, {30, 37}},
    {1, "Camera", 0x1D2, "GET_CAMERA_FACEFOCUE", 1, {0, 0}},
};

}  // namespace

// Qt Test runs init and cleanup around each data row, not just around each test function. A row
// therefore starts with a newly plugged camera, and faults, answer modes or trace entries from one
// row do not reach the next.
class TestUvcLink : public QObject, SimBusFixture {
    Q_OBJECT

    std::unique_ptr<UvcLink> makeLink(bool manual = false, bool openIt = true) {
        // With manual set, open starts no cycles of its own and the test moves the link on with
        // cycleOnce. Routes and manual mode are set before open, because a device thread may begin
        // to work as soon as open returns.
        auto link = std::make_unique<UvcLink>(bus->service(kLoc), UvcLink::DevModeUvc);
        link->setAnswerRoutes(kRoutes);
        link->setManualCycles(manual);
        if (openIt) {
            // QCOMPARE leaves the enclosing function with a bare return when it fails, which does
            // not compile in a function that returns a value. The lambda takes that return, so a
            // failed open is recorded and the link is still handed back.
            [&] { QCOMPARE(link->open(), 0); }();
        }
        return link;
    }

private slots:
    void initTestCase() {
        qRegisterMetaType<UvcLink::ErrorType>();
        shortenTime();
    }
    void init() { QVERIFY(plugCamera(kLoc)); }
    void cleanup() { unplugAll(); }

    // ---- open and the descriptor walk

    void descriptorWalk_data() {
        QTest::addColumn<SimDescriptors>("desc");
        QTest::addColumn<int>("pu");
        QTest::addColumn<int>("xu");
        QTest::addColumn<QByteArray>("ctControls");
        QTest::addColumn<QByteArray>("puControls");
        QTest::addColumn<int>("bcd");
        const QByteArray ct = QByteArray::fromHex("2a1a02");
        const QByteArray pu = QByteArray::fromHex("7f1f04");
        SimDescriptors typical;
        // This row is the reference for the ones below. Where a row expects unit ids 2 and 3
        // instead of 5 and 6, the walk found no such unit and the link kept its defaults.
        QTest::newRow("typical") << typical << 5 << 6 << ct << pu << 0x0110;
        SimDescriptors twoXu;
        twoXu.extensionUnitIds = {6, 9};
        QTest::newRow("two extension units, last wins") << twoXu << 5 << 9 << ct << pu << 0x0110;
        SimDescriptors noPu;
        noPu.processingUnitId.reset();
        QTest::newRow("no processing unit") << noPu << 2 << 6 << ct << QByteArray() << 0x0110;
        SimDescriptors otherHeader;
        otherHeader.headerSubtype = 2;
        // Without a header of subtype 1 the units behind it are not used either, although the set
        // still holds them: ids stay at the defaults, the control masks stay empty and the version
        // stays 0.
        QTest::newRow("header subtype not 1") << otherHeader << 2 << 3 << QByteArray() << QByteArray() << 0;
        SimDescriptors overLong;
        // The walk has to stop at the bytes really received, not at the length the header claims.
        // The expected values are the same as in the typical row.
        overLong.totalLengthField = 0xFFFF;
        QTest::newRow("wTotalLength beyond the bytes") << overLong << 5 << 6 << ct << pu << 0x0110;
        SimDescriptors truncated;
        truncated.truncateTo = 20;  // header and a cut input terminal
        QTest::newRow("truncated") << truncated << 2 << 3 << QByteArray() << QByteArray() << 0x0110;
        // Hand-made descriptor sets: a VC header of 13 bytes and what follows it.
        auto withHeader = [](const QByteArray& rest) {
            // The total length goes into the header low byte first and covers the header itself.
            // For the zero-length row, 4 + 8 bytes follow, so total is 25 and the bytes are 19 00
            // in hex. The version before it is stored the same way: 10 01 reads as 0x0110.
            const int total = 13 + rest.size();
            QByteArray h = QByteArray::fromHex("0d24011001");
            h.append(char(total & 0xFF)).append(char(total >> 8));
            h.append(QByteArray::fromHex("000000000101"));
            return h + rest;
        };
        SimDescriptors zeroLength;
        zeroLength.raw =
            withHeader(QByteArray::fromHex("00240606") + QByteArray::fromHex("0824060a00000000"));
        // A step of 0 bytes would keep the walk in place for ever. It ends there instead, so the
        // well-formed extension unit behind it, id 10, is not seen and the id stays 3.
        QTest::newRow("bLength 0 ends the walk")
            << zeroLength << 2 << 3 << QByteArray() << QByteArray() << 0x0110;
        SimDescriptors sizeBeyond;
        // A processing unit whose bControlSize (9) runs past its bLength (10), then an extension unit.
        sizeBeyond.raw =
            withHeader(QByteArray::fromHex("0a24050501000009ffff"
                                           "0424060a"));
        // The damaged unit is dropped as a whole, so its id 5 is not taken and the default 2
        // remains. Its bLength is still good for stepping over it, which is why extension unit 10
        // is found.
        QTest::newRow("bControlSize beyond bLength")
            << sizeBeyond << 2 << 10 << QByteArray() << QByteArray() << 0x0110;
        SimDescriptors shortTerminal;
        // An input terminal too short to hold bControlSize.
        shortTerminal.raw = withHeader(QByteArray::fromHex("0824020100020000"));
        // The version still comes from the header, while the terminal's control mask stays empty
        // because there is no size byte to read it by.
        QTest::newRow("input terminal without bControlSize")
            << shortTerminal << 2 << 3 << QByteArray() << QByteArray() << 0x0110;
        SimDescriptors empty;
        empty.raw = QByteArray();
        QTest::newRow("no descriptors") << empty << 2 << 3 << QByteArray() << QByteArray() << 0;
    }
    // Opens a link on a camera with the row's descriptors and reads back what the walk kept. The
    // camera terminal's id is expected to be 1 in each row, so it has no column.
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
        UvcLink link(bus->service(0x01300000), UvcLink::DevModeUvc);
        // No device thread is needed to look at descriptors, and without one nothing else touches
        // the link while its getters are read.
        link.setManualCycles(true);
        link.open();
        QCOMPARE(int(link.ctUnitId()), 1);
        QCOMPARE(int(link.puUnitId()), pu);
        QCOMPARE(int(link.xuUnitId()), xu);
        // Comparing as hex makes a failure print readable bytes.
        QCOMPARE(link.ctControls().toHex(), ctControls.toHex());
        QCOMPARE(link.puControls().toHex(), puControls.toHex());
        QCOMPARE(int(link.uvcVersion()), bcd);
    }

    void openResult_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("running");
        QTest::newRow("success") << int(UsbVideoControl::OpenResult::Success) << 0 << true;
        // Exclusive access counts as a successful open: the result is 0 and the device thread
        // runs. Only the plain failure gives -1 and leaves no thread.
        QTest::newRow("exclusive access") << int(UsbVideoControl::OpenResult::ExclusiveAccess) << 0 << true;
        QTest::newRow("failed") << int(UsbVideoControl::OpenResult::Failed) << -1 << false;
    }
    void openResult() {
        QFETCH(int, result);
        QFETCH(int, expected);
        QFETCH(bool, running);
        cam->setOpenResult(UsbVideoControl::OpenResult(result));
        UvcLink link(bus->service(kLoc), UvcLink::DevModeUvc);
        QCOMPARE(link.open(), expected);
        QCOMPARE(link.isRunning(), running);
        // Runs for the failed open as well, so close must also cope with a link that has no thread
        // to stop.
        link.close();
        QVERIFY(!link.isRunning());
        QVERIFY(!link.isOpen());
    }

    // ---- blocking sends

    void sendSync_data() {
        QTest::addColumn<QList<SimFrameFault>>("faults");
        QTest::addColumn<UvcLink::ErrorType>("result");
        QTest::addColumn<int>("answerSize");
        // The number of framed SETs includes the first send, so a row with 2 SETs has 1 resend. An
        // unanswered request is sent again once, not more.
        QTest::addColumn<int>("sets");
        QTest::addColumn<int>("resends");
        QTest::addColumn<QString>("expectedLog");  // logged once; empty: nothing to look for
        using L = QList<SimFrameFault>;
        QTest::newRow("status 0") << L{} << UvcLink::NoError << 4 << 1 << 0 << QString();
        // An answer with a bad status still ends the wait, so there is one SET and no resend, and
        // its payload is handed to the caller together with the error.
        QTest::newRow("status 3") << L{fault(FaultKind::Status, 3)} << UvcLink::StatusError << 4 << 1 << 0
                                  << QString();
        // Status 5 gives the same result as a time-out, although the camera did answer. The 4
        // answer bytes and the single SET tell this case from the one below, where nothing came
        // back.
        QTest::newRow("status 5") << L{fault(FaultKind::Status, 5)} << UvcLink::TimeoutError << 4 << 1 << 0
                                  << QString();
        QTest::newRow("never answered")
            << L{fault(FaultKind::NoAnswer)} << UvcLink::TimeoutError << 0 << 2 << 1 << QString();
        QTest::newRow("only the resend answered")
            << L{fault(FaultKind::AnswerOnlyResend)} << UvcLink::NoError << 4 << 2 << 1 << QString();
        QTest::newRow("version 2 answer")
            << L{fault(FaultKind::Version2)} << UvcLink::NoError << 4 << 1 << 0 << QString();
        // No status byte is never a success.
        QTest::newRow("header only") << L{fault(FaultKind::HeaderOnly)} << UvcLink::StatusError << 0 << 1 << 0
                                     << QString("Answer without status byte");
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
                << L{fault(stray.first, 0, 1)} << UvcLink::NoError << 4 << 2 << 1 << stray.second;
        }
    }
    void sendSync() {
        QFETCH(QList<SimFrameFault>, faults);
        QFETCH(UvcLink::ErrorType, result);
        QFETCH(int, answerSize);
        QFETCH(int, sets);
        QFETCH(int, resends);
        QFETCH(QString, expectedLog);
        // The rows count resends, so each wait must outlast a loaded machine's two cycles by far: 500 ms
        // against 10 ms cycles.
        TimeScale::setScale(0.5);
        // Faults are armed before the link opens, so the device thread cannot send anything ahead
        // of them.
        for (const auto& f : faults) {
            cam->addFrameFault(f);
        }
        auto link = makeLink();
        LogCapture log;
        Frame frame = request(8, 0x010);
        QByteArray answer;
        QCOMPARE(link->sendMsgSync(frame, answer), result);
        QCOMPARE(answer.size(), answerSize);
        if (answerSize == 4) {
            // The status byte is not part of the answer: the rows with status 3 and 5 expect these
            // same four bytes as the successful ones.
            QCOMPARE(answer.toHex(), QByteArray("10000003"));
        }
        const auto setsSeen = framedSets(*cam);
        QCOMPARE(setsSeen.size(), sets);
        for (const auto& s : setsSeen) {
            QCOMPARE(s.data, setsSeen.first().data);  // a resend repeats the same bytes
            // The link is new, so its first request has sequence number 0. The resend keeps that
            // number instead of drawing the next one.
            QCOMPARE(int(s.seq), 0);
        }
        QCOMPARE(log.count("Try to resend packet: seq ="), resends);
        if (!expectedLog.isEmpty()) {
            QCOMPARE(log.count(expectedLog), 1);
        }
        // Whatever the outcome, a blocking request must be off the list when the call returns.
        QCOMPARE(link->queuedPackets(), 0);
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
        QTest::addColumn<UvcLink::ErrorType>("result");
        const char* names[] = {"sync", "non-blocking", "async", "direct"};
        for (int fn = 0; fn < 4; ++fn) {
            // 60 bytes is the longest frame a single SET can hold, so 61 is the first length
            // refused. The link is open and in UVC mode here, leaving the length as the only
            // reason.
            QTest::newRow(qPrintable(QString("%1 length 61").arg(names[fn])))
                << fn << 61 << true << int(UvcLink::DevModeUvc) << UvcLink::LengthError;
            QTest::newRow(qPrintable(QString("%1 length 60").arg(names[fn])))
                << fn << 60 << true << int(UvcLink::DevModeUvc) << UvcLink::NoError;
            // Length 12 is acceptable, so the closed link is the only reason to refuse.
            QTest::newRow(qPrintable(QString("%1 never opened").arg(names[fn])))
                << fn << 12 << false << int(UvcLink::DevModeUvc) << UvcLink::NotOpenError;
            // This frame breaks three rules at once: too long, not open, net mode. The expected
            // NetModeError shows that the mode is checked before the other two.
            QTest::newRow(qPrintable(QString("%1 net mode before open check").arg(names[fn])))
                << fn << 61 << false << int(UvcLink::DevModeNet) << UvcLink::NetModeError;
        }
    }
    void sendChecks() {
        QFETCH(int, function);
        QFETCH(int, length);
        QFETCH(bool, opened);
        QFETCH(int, mode);
        QFETCH(UvcLink::ErrorType, result);
        TimeScale::setScale(0.5);  // one SET is counted: no resend on a loaded machine
        UvcLink link(bus->service(kLoc), UvcLink::DevMode(mode));
        if (opened) {
            QCOMPARE(link.open(), 0);
        }
        // Declared after the link and so destroyed before it. A non-blocking request may still be
        // waiting at that point, and the link has to let go of the receiver.
        AnswerReceiver receiver;
        // The mode request takes a payload; the camera refuses identity reads that carry one.
        Frame frame = request(8, 0x066, length);
        QByteArray answer;
        UvcLink::ErrorType got = UvcLink::NoError;
        switch (function) {
            case 0:
                got = link.sendMsgSync(frame, answer);
                break;
            case 1:
                got = link.sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onOne"), &receiver);
                break;
            case 2:
                got = link.sendMsgAsync(frame, true);
                break;
            default:
                got = link.sendMsgAsyncDirectly(frame);
                break;
        }
        QCOMPARE(got, result);
        if (result == UvcLink::NoError) {
            // Only the blocking call returns after the exchange. The others may return before the
            // device thread has sent the frame, so the SET is waited for.
            QTRY_COMPARE(framedSets(*cam).size(), 1);
            const QByteArray wire = framedSets(*cam).first().data;
            // A SET has a fixed size of 60 bytes, and the longest accepted frame fills it
            // completely.
            QCOMPARE(wire.size(), 60);
        } else {
            QCOMPARE(framedSets(*cam).size(), 0);
        }
    }

    void asyncFlags_data() {
        QTest::addColumn<bool>("needAck");
        QTest::addColumn<int>("flags");
        // The two flag values differ only in bit 0x02, which is how needAck shows on the wire.
        QTest::newRow("no ack") << false << 0x10;
        QTest::newRow("ack") << true << 0x12;
    }
    void asyncFlags() {
        QFETCH(bool, needAck);
        QFETCH(int, flags);
        auto link = makeLink(true);
        Frame frame = request(8, 0x066, 13);
        QCOMPARE(link->sendMsgAsync(frame, needAck), UvcLink::NoError);
        QVERIFY(link->cycleOnce());
        QCOMPARE(link->queuedPackets(), 0);  // an async frame leaves the list when it is sent
        const auto sets = framedSets(*cam);
        QCOMPARE(sets.size(), 1);
        QCOMPARE(int(sets.first().flags), flags);
        // The frame is 13 bytes long, so 60 - 13 = 47 bytes of padding remain. They must be zero,
        // not leftovers of an earlier frame.
        QVERIFY(sets.first().data.mid(13).count('\0') == 47);  // zero beyond the frame
    }

    // ---- the device thread's cycles, driven by hand

    void firstCycleNeverReads() {
        // The blocking caller waits in real time while the cycles are stepped by hand. At full
        // scale its wait is long enough that no resend slips in between the counted cycles.
        TimeScale::setScale(1.0);
        auto link = makeLink(true);
        QByteArray answer;
        auto result = versionRequestInBackground(*link, answer);
        // The request is queued by another thread. A cycle run before it arrives would find
        // nothing to send and shift the count.
        QTRY_COMPARE(link->queuedPackets(), 1);
        QVERIFY(link->cycleOnce());  // N: SET
        QCOMPARE(countKind(*cam, Kind::Set), 1);
        QCOMPARE(countKind(*cam, Kind::Get), 0);
        QVERIFY(link->cycleOnce());  // N+1: no read
        QCOMPARE(countKind(*cam, Kind::Get), 0);
        QVERIFY(link->cycleOnce());  // N+2: the answer
        QCOMPARE(countKind(*cam, Kind::Get), 1);
        QCOMPARE(result.get(), UvcLink::NoError);
        QCOMPARE(answer.size(), 4);
    }

    void nonBlockingBackToBack() {
        auto link = makeLink(true);
        AnswerReceiver receiver;
        // Three different values, so that an answer delivered to the wrong request shows in the
        // receiver's calls.
        cam->modify([](zava::sim::SimCameraState& s) {
            s.gestureControl = 7;
            s.buttonSwitch = 9;
            s.faceFocus = 4;
        });
        Frame a = request(3, 0x092);
        Frame b = request(1, 0x1D2, 13);
        QCOMPARE(link->sendMsgSyncNonBlock(a, QSharedPointer<QString>::create("onTwo"), &receiver),
                 UvcLink::NoError);
        QCOMPARE(link->sendMsgSyncNonBlock(b, QSharedPointer<QString>::create("onOne"), &receiver),
                 UvcLink::NoError);
        QVERIFY(link->cycleOnce());
        QVERIFY(link->cycleOnce());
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
        // A request is read from the second cycle after its SET, so four more cycles are enough
        // for both answers. The bound turns a lost answer into a failed compare instead of an
        // endless loop.
        for (int i = 0; i < 4 && receiver.calls.size() < 2; ++i) {
            QVERIFY(link->cycleOnce());
        }
        // The AI route asks for two values and reaches onTwo with 7 and 9; the camera route asks
        // for one and reaches onOne with 4. The calls come in the order of the requests.
        QCOMPARE(receiver.calls, (QList<QList<int>>{{7, 9}, {4}}));
        QCOMPARE(link->queuedPackets(), 0);
    }

    // A camera that keeps only its newest answer: the older request's answer is lost, never delivered with
    // the newer one's data, and the request is dropped after its polls.
    void latestOnlyAnswerRegister() {
        // Both SETs leave in cycles 1 and 2, before the first read, so by then the second answer
        // has replaced the first one in the camera.
        cam->setAnswerMode(zava::sim::SimAnswerMode::LatestOnly);
        cam->modify([](zava::sim::SimCameraState& s) {
            s.gestureControl = 7;
            s.buttonSwitch = 9;
            s.faceFocus = 4;
        });
        auto link = makeLink(true);
        AnswerReceiver receiver;
        Frame a = request(3, 0x092);
        Frame b = request(1, 0x1D2, 13);
        QCOMPARE(link->sendMsgSyncNonBlock(a, QSharedPointer<QString>::create("onTwo"), &receiver),
                 UvcLink::NoError);
        QCOMPARE(link->sendMsgSyncNonBlock(b, QSharedPointer<QString>::create("onOne"), &receiver),
                 UvcLink::NoError);
        int cycles = 0;
        // Stops at 200 cycles, so a request that is never dropped fails the compares below instead
        // of hanging the test.
        while (link->queuedPackets() > 0 && cycles < 200) {
            QVERIFY(link->cycleOnce());
            ++cycles;
        }
        QCOMPARE(link->queuedPackets(), 0);
        QCOMPARE(receiver.calls, (QList<QList<int>>{{4}}));
        QCOMPARE(cycles, 51);  // the first request went out in cycle 1 and is dropped at its 50th poll
    }

    void nonBlockingDroppedAfter50Cycles() {
        cam->addFrameFault(fault(FaultKind::NoAnswer));
        auto link = makeLink(true);
        AnswerReceiver receiver;
        Frame frame = request(3, 0x092);
        link->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onTwo"), &receiver);
        int cycles = 0;
        while (link->queuedPackets() > 0 && cycles < 200) {
            QVERIFY(link->cycleOnce());
            ++cycles;
        }
        // Sent in cycle 1, skipped in cycle 2, read in the cycles that bring polls to 2..49, gone at 50.
        QCOMPARE(cycles, 51);
        // Polls 2 to 49 make 49 - 2 + 1 = 48 reads. The first poll falls in the skipped cycle 2,
        // and the 50th removes the request without reading.
        QCOMPARE(countKind(*cam, Kind::Get), 48);
        QVERIFY(receiver.calls.isEmpty());
    }

    void receiverDeletedInFlight() {
        auto link = makeLink(true);
        auto* receiver = new AnswerReceiver;
        Frame frame = request(3, 0x092);
        link->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onTwo"), receiver);
        QVERIFY(link->cycleOnce());
        QCOMPARE(link->queuedPackets(), 1);
        delete receiver;
        // No cycle runs between the delete and this check, so the request has to leave the list
        // during the receiver's destruction, not at the next poll.
        QCOMPARE(link->queuedPackets(), 0);
        // Enough cycles to pass the one in which the answer would have been read. With the request
        // gone, nothing may call the deleted receiver.
        for (int i = 0; i < 4; ++i) {
            QVERIFY(link->cycleOnce());
        }
    }

    // A receiver destroyed on its own thread while the link is destroyed on another: neither may
    // reach the other once it is gone (the sanitizer watches).
    void receiverAndLinkDestroyedTogether() {
        // How the two destructors overlap differs from run to run, so many rounds are needed to
        // meet the narrow orders.
        for (int i = 0; i < 200; ++i) {
            auto link = makeLink(true);
            // Step 1 says the request is queued, step 2 releases both sides. They spin instead of
            // sleeping so that the two destructions start as close together as possible. The other
            // thread uses the link pointer only before step 1, so the reset below does not race
            // with that use.
            std::atomic<int> step{0};
            std::thread other([&] {
                // Created on this thread so that the QObject belongs to it and is deleted where it
                // lives.
                auto* receiver = new AnswerReceiver;
                Frame frame = request(3, 0x092);
                link->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onTwo"), receiver);
                step = 1;
                while (step.load() != 2) {
                }
                delete receiver;
            });
            while (step.load() != 1) {
            }
            step = 2;
            link.reset();
            // The thread holds references to step and link, so it must end before they go out of
            // scope.
            other.join();
        }
    }

    void upgradingHoldsFrames() {
        auto link = makeLink(true);
        link->setDevMode(UvcLink::DevModeUpgrading);
        Frame a = request(8, 0x066, 13);
        Frame b = request(8, 0x064, 17);
        link->sendMsgAsync(a, false);
        link->sendMsgAsync(b, false);
        // Idle cycles in upgrade mode still succeed. They neither send the frames nor drop them.
        for (int i = 0; i < 5; ++i) {
            QVERIFY(link->cycleOnce());
        }
        QCOMPARE(countKind(*cam, Kind::Set) + countKind(*cam, Kind::Get), 0);
        link->setDevMode(UvcLink::DevModeUvc);
        // One frame goes out per cycle, so two cycles bring both, in the order they were queued.
        QVERIFY(link->cycleOnce());
        QVERIFY(link->cycleOnce());
        const auto sets = framedSets(*cam);
        QCOMPARE(sets.size(), 2);
        QCOMPARE(int(sets[0].id), 0x066);
        QCOMPARE(int(sets[1].id), 0x064);
    }

    // After a failed SET nothing carries frames any more. A blocking caller, waiting or coming later, still
    // goes through both its waits and its resend, which never reaches the wire, and learns of a time-out.
    void failedSetEndsThread() {
        // Each of the two waits is 1000 ms at full scale, so at 0.1 the blocking call below takes
        // at least 200 ms instead of 2 s.
        TimeScale::setScale(0.1);
        SimTransferFault f;
        f.kind = SimTransferFault::Kind::Fail;
        f.direction = SimTransferFault::Direction::Set;
        f.selector = UvcLink::kCommandSelector;
        cam->addTransferFault(f);
        auto link = makeLink();
        LogCapture log;
        Frame frame = request(8, 0x066, 13);
        link->sendMsgAsync(frame, false);
        QTRY_VERIFY(link->isFinished());
        QCOMPARE(log.count("UVS_SET failed, expected len 13 != sent len -1"), 1);
        Frame again = request(8, 0x010);
        // Filled beforehand to show that a call without an answer clears the caller's buffer.
        QByteArray answer("stale");
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(link->sendMsgSync(again, answer), UvcLink::TimeoutError);
        QVERIFY(timer.elapsed() >= 2 * TimeScale::ms(1000));
        QVERIFY(answer.isEmpty());
        QCOMPARE(log.count("Try to resend packet"), 1);
        // The one SET is the failed async frame. The blocking request was logged as sent again,
        // yet neither of its attempts got to the camera.
        QCOMPARE(framedSets(*cam).size(), 1);
        QCOMPARE(link->queuedPackets(), 0);
        // Opened again, it has a device thread again.
        link->close();
        QCOMPARE(link->open(), 0);
        Frame third = request(8, 0x010);
        QCOMPARE(link->sendMsgSync(third, answer), UvcLink::NoError);
    }

    void failedSetLeavesWaiterToItsWaits_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("transfer failed") << int(SimTransferFault::Kind::Fail);
        // A SET that moves fewer bytes than asked ends the cycles just as an outright failure
        // does.
        QTest::newRow("short count") << int(SimTransferFault::Kind::ShortCount);
    }
    void failedSetLeavesWaiterToItsWaits() {
        QFETCH(int, kind);
        TimeScale::setScale(0.1);
        SimTransferFault f;
        f.kind = SimTransferFault::Kind(kind);
        f.value = 30;
        f.direction = SimTransferFault::Direction::Set;
        f.selector = UvcLink::kCommandSelector;
        cam->addTransferFault(f);
        auto link = makeLink(true);
        LogCapture log;
        QByteArray answer;
        QElapsedTimer timer;
        timer.start();
        auto result = versionRequestInBackground(*link, answer);
        QTRY_COMPARE(link->queuedPackets(), 1);
        // The failed SET shows at once to whoever runs the cycle, but not to the waiting caller,
        // who learns of it only after both waits.
        QVERIFY(!link->cycleOnce());
        QCOMPARE(result.get(), UvcLink::TimeoutError);
        QVERIFY(timer.elapsed() >= 2 * TimeScale::ms(1000));
        QCOMPARE(log.count("Try to resend packet"), 1);
        // The link stays failed: a later cycle also returns false and sends nothing, so the trace
        // still holds a single SET.
        QVERIFY(!link->cycleOnce());
        QCOMPARE(framedSets(*cam).size(), 1);
        QCOMPARE(link->queuedPackets(), 0);
    }

    // A failed answer read loses only that poll. A run of them is logged once, with its length when a read
    // works again.
    void getFailureRunLoggedOnce_data() {
        QTest::addColumn<int>("failures");
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
        QTest::newRow("as many as in one unplug") << 47;
    }
    void getFailureRunLoggedOnce() {
        QFETCH(int, failures);
        SimTransferFault f;
        f.kind = SimTransferFault::Kind::Fail;
        f.direction = SimTransferFault::Direction::Get;
        f.selector = UvcLink::kCommandSelector;
        f.times = failures;
        cam->addTransferFault(f);
        auto link = makeLink(true);
        LogCapture log;
        for (int round = 0; round < 2; ++round) {
            QByteArray answer;
            auto result = versionRequestInBackground(*link, answer);
            QTRY_COMPARE(link->queuedPackets(), 1);
            // The cycles follow each other directly, so the failed polls are used up and the good
            // read arrives before the caller's wait runs out. The resend count of 0 below confirms
            // it.
            while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                QVERIFY(link->cycleOnce());
            }
            QCOMPARE(result.get(), UvcLink::NoError);
            QCOMPARE(answer.size(), 4);
            // The next round's run is counted afresh.
            QCOMPARE(log.count("UVC_GET failed: "), round + 1);
            // A single failure gets only its own message. The line with the run's length appears
            // from two failures on.
            QCOMPARE(log.count(QStringLiteral("UVC_GET failed %1 times in a row").arg(failures)),
                     failures > 1 ? round + 1 : 0);
            // Counts the line whatever its number, so a run reported with a wrong length, or in
            // two parts, is noticed too.
            QCOMPARE(log.count("times in a row"), failures > 1 ? round + 1 : 0);
            QCOMPARE(log.count("Try to resend packet"), 0);
            // The reads that failed have used the fault up, so it is armed again for the next
            // round.
            cam->addTransferFault(f);
        }
    }

    // The camera leaves the bus while a caller waits for its answer: every poll fails until the resend finds
    // it gone and the device thread ends; the caller learns of it as a time-out.
    void cameraLeavesDuringWait() {
        cam->addFrameFault(fault(FaultKind::NoAnswer));
        auto link = makeLink();
        // The camera leaves right after it took the request, whatever the machine's load.
        cam->setTransferHook([this](SimCamera& c, const SimTraceEntry& e) {
            // The hook sees the other transfers too. Only the SET that carries the request may
            // trigger the unplug, so that the camera is gone before the first read.
            if (e.kind == Kind::Set && e.selector == UvcLink::kCommandSelector) {
                bus->unplug(c.location());
            }
        });
        LogCapture log;
        QByteArray answer;
        auto result = versionRequestInBackground(*link, answer);
        QCOMPARE(result.get(), UvcLink::TimeoutError);
        const auto sets = framedSets(*cam);
        QCOMPARE(sets.size(), 2);  // the request, then its resend to a camera no longer there
        QCOMPARE(sets.last().result, -1);
        QVERIFY(answer.isEmpty());
        QCOMPARE(log.count("UVS_SET failed"), 1);  // the resend found the camera gone
        // The caller's time-out and the end of the device thread are separate events, so the
        // thread may still be finishing here. The log is complete only once it has ended.
        QTRY_VERIFY(link->isFinished());
        // How many polls fail depends on timing, so the length expected in the log is taken from
        // the camera's own trace.
        int failedGets = 0;
        for (const SimTraceEntry& e : transfers(*cam, Kind::Get)) {
            failedGets += e.result < 0 ? 1 : 0;
        }
        QVERIFY(failedGets > 1);
        QCOMPARE(log.count("UVC_GET failed: "), 1);
        // No read works again here to close the run, yet its length must be logged by the time the
        // thread has ended.
        QCOMPARE(log.count(QStringLiteral("UVC_GET failed %1 times in a row").arg(failedGets)), 1);
        Frame again = request(8, 0x010);
        QCOMPARE(link->sendMsgSync(again, answer), UvcLink::TimeoutError);
        QCOMPARE(framedSets(*cam).size(), 2);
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
        // At full scale the upgrade sleep and the blocked transfer last long enough for close to
        // meet the thread in the middle of them.
        TimeScale::setScale(1.0);
        if (blockMs) {
            SimTransferFault f;
            f.kind = SimTransferFault::Kind::Block;
            f.value = blockMs;
            f.direction = SimTransferFault::Direction::Set;
            cam->addTransferFault(f);
        }
        auto link = makeLink();
        if (upgrading) {
            link->setDevMode(UvcLink::DevModeUpgrading);
        } else {
            Frame frame = request(8, 0x066, 13);
            link->sendMsgAsync(frame, false);
            QTRY_COMPARE(link->queuedPackets(), 0);  // the thread is inside the blocked SET now
        }
        link->close();
        // Checked without waiting: close itself must not return before the device thread has
        // ended.
        QVERIFY(link->isFinished());
        QVERIFY(!link->isOpen());
        link.reset();
    }

    // ---- several threads on one link

    void stress() {
        TimeScale::setScale(kLinkScale);
        auto link = makeLink();
        AnswerReceiver receiver;
        std::atomic<int> bad{0};
        std::atomic<bool> stop{false};
        // The two callers ask for answers of different size, 4 and 24 bytes, so an answer handed
        // to the wrong thread is counted as bad even if its result is NoError.
        auto syncLoop = [&](uint16_t id, int size) {
            for (int i = 0; i < 60; ++i) {
                Frame frame = request(8, id);
                QByteArray answer;
                if (link->sendMsgSync(frame, answer) != UvcLink::NoError || answer.size() != size) {
                    // The threads only count. The compare is made on the test's own thread after
                    // they are joined.
                    ++bad;
                }
            }
        };
        std::thread nonBlocking([&] {
            while (!stop) {
                // A cycle sends one frame, so an unlimited stream of these requests would hold the
                // blocking ones back until they time out.
                if (link->queuedPackets() > 3) {
                    QThread::msleep(1);
                    continue;
                }
                Frame frame = request(3, 0x092);
                link->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onTwo"), &receiver);
                QThread::msleep(2);
            }
        });
        std::thread a([&] { syncLoop(0x010, 4); });
        std::thread b([&] { syncLoop(0x060, 24); });
        a.join();
        b.join();
        // Set only after both blocking loops are done, so they compete with non-blocking traffic
        // for their whole run. The last thread is joined before the reset because it still uses
        // the link.
        stop = true;
        nonBlocking.join();
        QCOMPARE(bad.load(), 0);
        link.reset();  // with requests still queued
    }
};

// The link needs a core application but no window system, so the test also runs on a machine
// without a display. The class is declared in a source file, which is why its moc output is
// included at the end.
QTEST_GUILESS_MAIN(TestUvcLink)
#include "test_uvclink.moc"
