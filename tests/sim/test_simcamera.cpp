/*
 * Tests one simulated camera at the level of control transfers and command frames. init() gives
 * every test and data row a fresh bus with a camera plugged in and its handle open, and cleanup()
 * takes them down again. A test sends a framed request with send(), which moves a 60-byte block,
 * and fetches the answer with receive(), where an all-zero block means that nothing is waiting.
 * What the camera made of it is then read from its trace, rejects, command records and state.
 * Faults and handlers are set on the camera beforehand and change how it treats the transfers that
 * follow.
 */
#include "sim/SimCamera.h"
#include "sim/SimCrc.h"
#include "sim/SimTime.h"
#include "sim/handlers/SimCommandState.h"
#include "sim/handlers/SimHandlers.h"
#include "sim/usb/SimUsbBus.h"
#include "support/SimLink.h"

#include <QtTest>

#include <thread>

using namespace zava::sim;
using namespace simtest;
using zava::pc::platform::UsbVideoControl;
using Kind = SimFrameFault::Kind;

// Needed for the kind column of frameFaults_data(), since QTest keeps its cells as QVariant. It
// names the type in full at global scope.
Q_DECLARE_METATYPE(zava::sim::SimFrameFault::Kind)

class TestSimCamera : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void identityAnswers_data();
    void identityAnswers();
    void strictTransfers_data();
    void strictTransfers();
    void strictFrames_data();
    void strictFrames();
    void systemPayloads_data();
    void systemPayloads();
    void frameFaults_data();
    void frameFaults();
    void answerOnlyResend();
    void delayedAndQueuedAnswers();
    void transferFaults();
    void driverQueries_data();
    void driverQueries();
    void blockedTransferEndsWhenCameraLeaves();
    void statusPolls();
    void descriptors_data();
    void descriptors();
    void traceOrder();
    void handlerRegistration();
    void advertisedControls_data();
    void advertisedControls();
    void settingItems_data();
    void settingItems();

private:
    // Keeps the simulated bus alive for the whole test, with the camera at kLoc attached to it.
    std::unique_ptr<SimUsbBus> bus_;
    // The view from behind the bus: tests inject faults here and read the trace and state without
    // going through a transfer.
    std::shared_ptr<SimCamera> cam_;
    // The host's view, already open when a test starts. It goes dead when the camera is unplugged.
    std::unique_ptr<UsbVideoControl> vc_;
};

static const uint32_t kLoc = 0x01200000;

// Runs before every data row as well, so rejects, faults and pending answers begin empty each
// time. Tests that expect exactly one reject rely on this.
void TestSimCamera::init() {
    SimTime::setScale(0.01);
    bus_ = std::make_unique<SimUsbBus>();
    cam_ = bus_->plug(SimCameraConfig::camera(kLoc));
    QVERIFY(cam_);
    vc_ = bus_->service(kLoc)->videoControl();
    QVERIFY(vc_);
    // A failed check in init() makes Qt Test skip the test function, so the tests can use the
    // three members without checking them.
    QCOMPARE(vc_->open(), UsbVideoControl::OpenResult::Success);
}

// Lets go in reverse order of creation: the handle first, then the camera, then the bus.
void TestSimCamera::cleanup() {
    vc_.reset();
    cam_.reset();
    bus_.reset();
    SimTime::setScale(1.0);
}

void TestSimCamera::identityAnswers_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("data");
    // The state is derived from the location, so building it again for kLoc gives the same uuid
    // and seqid as the camera under test.
    const SimCameraState s = SimCameraState::forLocation(kLoc);
    QTest::newRow("version") << 0x010 << QByteArray::fromHex("10000003");
    QTest::newRow("uuid") << 0x060 << s.uuid;
    // For this camera the serial is QX and the location padded to twelve hex digits: 0x01200000
    // becomes 000001200000.
    QTest::newRow("serial") << 0x063 << QByteArray("QX000001200000");
    // Eight bytes, of which the last four are the version, then the seqid and two closing bytes.
    // The first closing byte is the system type, 1 for the main system, where the upgrade test of
    // the bus expects 2.
    QTest::newRow("device info") << 0x065
                                 << (QByteArray::fromHex("0200050010000003") + s.seqid +
                                     QByteArray::fromHex("0103"));
}

// Checks a whole answer field by field: it repeats the sequence number, set and id of the request,
// and it can be taken once only.
void TestSimCamera::identityAnswers() {
    QFETCH(int, id);
    QFETCH(QByteArray, data);
    QCOMPARE(send(*vc_, request(8, uint16_t(id), 41)), 60);
    const QByteArray block = receive(*vc_);
    SimFrame answer;
    QCOMPARE(SimFrame::decode(block, &answer), SimFrame::Valid);
    QCOMPARE(answer.flags, uint8_t(0x01));
    QCOMPARE(answer.seq, uint16_t(41));
    // The address holds the sender in the high half and the receiver in the low half. A request to
    // module 8 goes out as 0xE8, so its answer comes back as 0x8E.
    QCOMPARE(answer.addr, uint8_t(0x8E));
    QCOMPARE(answer.set, uint8_t(8));
    QCOMPARE(answer.id, uint16_t(id));
    // A zero status byte precedes the data. Both sides are compared as hex so that a mismatch is
    // readable.
    QCOMPARE(answer.payload.toHex(), (QByteArray(1, '\0') + data).toHex());
    // The rest of the block has to be zero. The version answer, for example, is 12 bytes of
    // framing plus 5 of payload, which leaves 43 zeros.
    QCOMPARE(block.mid(answer.length()), QByteArray(60 - answer.length(), '\0'));
    QVERIFY(cam_->rejects().isEmpty());
    // Taken once: the next GET finds nothing.
    QCOMPARE(receive(*vc_), QByteArray(60, '\0'));
}

// The accepted values are unit 6, interface 0, selector 2 and length 60. Each row departs from
// them in one place, so the reason can only come from that.
void TestSimCamera::strictTransfers_data() {
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("interfaceNumber");
    QTest::addColumn<int>("selector");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("reason");
    QTest::newRow("default xu id 3") << 3 << 0 << 2 << 60 << "unit id 3";
    QTest::newRow("interface 1") << 6 << 1 << 2 << 60 << "interface number 1";
    QTest::newRow("length 64") << 6 << 0 << 2 << 64 << "length 64 on the command channel";
    QTest::newRow("selector 9") << 6 << 0 << 9 << 60 << "selector 9 of unit 6 in the main system";
}

void TestSimCamera::strictTransfers() {
    QFETCH(int, unit);
    QFETCH(int, interfaceNumber);
    QFETCH(int, selector);
    QFETCH(int, length);
    QFETCH(QString, reason);
    // The frame itself is valid, which leaves the addressing as the only ground for refusal.
    QByteArray block = request(8, 0x010, 1).encode();
    QCOMPARE(transfer(*vc_, false, uint8_t(selector), &block,
                      Address{uint8_t(unit), uint8_t(interfaceNumber)}, uint16_t(length)),
             -1);
    // Exactly one reject with this wording. The transfer fails on the host's side as well, and no
    // answer is queued.
    QCOMPARE(cam_->rejects(), QStringList{reason});
    QCOMPARE(cam_->pendingAnswers(), 0);
    QCOMPARE(cam_->trace().last().result, -1);
}

// Each block carries one defect. Where a field is changed before encode(), the checksums are
// computed over the changed frame and stay correct, so the camera has to notice the field itself.
void TestSimCamera::strictFrames_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("reason");
    QByteArray bad = request(8, 0x010, 1).encode();
    // Flips one bit after encoding. The header check still passes, so decoding gets as far as the
    // CRC-16 and fails with 5.
    bad[7] = char(bad[7] ^ 1);
    QTest::newRow("bad crc") << bad << "frame check 5";
    QTest::newRow("response frame") << request(8, 0x010, 1, {}, 0x13).encode()
                                    << "response frame from the host";
    SimFrame wrongModule = request(8, 0x010, 1);
    wrongModule.addr = 0xE1;
    QTest::newRow("set 8 sent to module 1") << wrongModule.encode() << "addr 0xe1 for set 8 id 0x010";
    // The module depends on the command and not only on the set: 0x010 belongs to module 8, but
    // the indication 0x001 is refused there.
    SimFrame indication = request(8, 0x001, 1, QByteArray(1, 1));
    indication.addr = 0xE8;
    QTest::newRow("indication sent to module 8") << indication.encode() << "addr 0xe8 for set 8 id 0x001";
    QTest::newRow("flags without bit 4")
        << request(8, 0x010, 1, {}, 0x02).encode() << "flags 0x02 without bit 4";
    // A host frame of version 2 is refused, although SimFrame::decode() accepts that version, as
    // the fault row "version 2" shows.
    SimFrame v2 = request(8, 0x010, 1);
    v2.version = 2;
    QTest::newRow("version 2 from the host") << v2.encode() << "frame version 2 from the host";
    QTest::newRow("unknown command") << request(8, 0x7FF, 1).encode()
                                     << "unknown command set 8 id 0x7ff in the main system";
}

void TestSimCamera::strictFrames() {
    QFETCH(QByteArray, block);
    QFETCH(QString, reason);
    // Frames are shorter than the channel's fixed block, so the rest is filled with zeros to reach
    // 60 bytes.
    block = block.leftJustified(60, '\0');
    // The transfer succeeds in every row. A bad frame is refused only after its bytes have
    // arrived, unlike the bad addressing in strictTransfers().
    QCOMPARE(transfer(*vc_, false, 2, &block), 60);
    QCOMPARE(cam_->rejects(), QStringList{reason});
    const QByteArray got = receive(*vc_);
    // An unknown command sits in a well-formed frame, so it gets an answer with status 1. The
    // other refusals are silent, and the host finds only zeros.
    if (reason.startsWith("unknown")) {
        SimFrame answer;
        QCOMPARE(SimFrame::decode(got, &answer), SimFrame::Valid);
        QCOMPARE(int(uint8_t(answer.payload[0])), 1);
    } else {
        QCOMPARE(got, QByteArray(60, '\0'));
    }
}

// check is the expected result of SimFrame::decode(), with 0 for a valid frame. length is what the
// header claims, which two of the faults falsify.
void TestSimCamera::frameFaults_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("check");
    QTest::addColumn<QByteArray>("header");  // expected: flags, seq, addr as hex, empty to skip
    QTest::addColumn<int>("length");
    // The normal length: 12 bytes of framing, one status byte and four version bytes make 17.
    QTest::newRow("status 3") << Kind::Status << 3 << 0 << QByteArray("01 0007 8e") << 17;
    QTest::newRow("wrong seq") << Kind::WrongSeq << 0 << 0 << QByteArray("01 0008 8e") << 17;
    QTest::newRow("request frame") << Kind::RequestFrame << 0 << 0 << QByteArray("00 0007 8e") << 17;
    // Only the low half of the address changes, from the host's 0xE to 1.
    QTest::newRow("wrong receiver") << Kind::WrongReceiver << 0 << 0 << QByteArray("01 0007 81") << 17;
    QTest::newRow("header only") << Kind::HeaderOnly << 0 << 0 << QByteArray("01 0007 8e") << 12;
    // Two of the four data bytes remain, so the length is 12 + 1 + 2 = 15.
    QTest::newRow("truncate to 2") << Kind::TruncateData << 2 << 0 << QByteArray("01 0007 8e") << 15;
    QTest::newRow("version 2") << Kind::Version2 << 0 << 0 << QByteArray("01 0007 8e") << 17;
    QTest::newRow("bad crc16") << Kind::BadCrc16 << 0 << 5 << QByteArray() << 17;
    QTest::newRow("bad crc8") << Kind::BadCrc8 << 0 << 4 << QByteArray() << 17;
    QTest::newRow("bad head") << Kind::BadHead << 0 << 1 << QByteArray() << 17;
    // 61 is one more than the 60-byte block can hold.
    QTest::newRow("length beyond") << Kind::LengthBeyond << 0 << 3 << QByteArray() << 61;
    QTest::newRow("length below header") << Kind::LengthBelowHeader << 0 << 3 << QByteArray() << 5;
}

// Injects one fault into the version answer and checks the raw block, then asks again to see that
// the fault is used up.
void TestSimCamera::frameFaults() {
    QFETCH(Kind, kind);
    QFETCH(int, value);
    QFETCH(int, check);
    QFETCH(QByteArray, header);
    QFETCH(int, length);
    // Limited to set 8, id 0x010, and to one answer.
    cam_->addFrameFault(SimFrameFault{kind, value, 8, 0x010, 1});
    QCOMPARE(send(*vc_, request(8, 0x010, 7)), 60);
    const QByteArray got = receive(*vc_);
    QCOMPARE(got.size(), 60);
    SimFrame answer;
    QCOMPARE(int(SimFrame::decode(got, &answer)), check);
    // The length takes the low four bits of byte 1 and all of byte 2. It is read from the raw
    // block because decode() rejects some of these frames.
    QCOMPARE((uint8_t(got[1]) & 0x0F) << 8 | uint8_t(got[2]), length);
    if (check == SimFrame::Valid) {
        // Bytes 3 to 5 are the flags and the sequence number, and byte 9 is the address. The
        // spaces in the table are only for reading and are removed here.
        QCOMPARE(QByteArray(got.mid(3, 3) + got.mid(9, 1)).toHex(), QByteArray(header).replace(' ', ""));
        QCOMPARE(answer.version, uint8_t(kind == Kind::Version2 ? 2 : 0));
        if (kind == Kind::Status) {
            QCOMPARE(int(answer.payload[0]), 3);
        }
    }
    if (kind == Kind::LengthBelowHeader) {
        // The five bytes carry a CRC-16 of their own: only the length check can refuse them.
        QByteArray five = got.left(5);
        QCOMPARE(int(SimCrc::crc16(five)), uint8_t(got[6]) << 8 | uint8_t(got[7]));
    }
    // Used up after one answer.
    QCOMPARE(send(*vc_, request(8, 0x010, 8)), 60);
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.seq, uint16_t(8));
    // Back to status 0, so the fault left nothing behind in the camera.
    QCOMPARE(int(answer.payload[0]), 0);
}

void TestSimCamera::answerOnlyResend() {
    // A set and id of -1 match any command, and the last 1 limits the fault to one use.
    cam_->addFrameFault(SimFrameFault{Kind::AnswerOnlyResend, 0, -1, -1, 1});
    QCOMPARE(send(*vc_, request(8, 0x010, 3)), 60);
    QCOMPARE(receive(*vc_), QByteArray(60, '\0'));
    // The same sequence number makes this a resend, and now the answer comes. A host that gives up
    // after the first empty GET would miss it.
    QCOMPARE(send(*vc_, request(8, 0x010, 3)), 60);
    SimFrame answer;
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.seq, uint16_t(3));
    const QList<SimCommandRecord> commands = cam_->commands();
    QCOMPARE(commands.size(), 2);
    QVERIFY(commands[0].answered && commands[1].answered);  // taken both times; only the answer was withheld
}

// Covers how answers wait in the camera: held back for a number of GETs or for a time, queued,
// dropped when too many, or replaced in the single-register mode.
void TestSimCamera::delayedAndQueuedAnswers() {
    SimFrame answer;
    cam_->addFrameFault(SimFrameFault{Kind::DelayGets, 2, 8, 0x060, 1});
    send(*vc_, request(8, 0x060, 1));
    // This answer is not delayed itself, but it queues behind the delayed one. Two empty GETs are
    // followed by number 1 and then number 2, so a delay does not change the order.
    send(*vc_, request(8, 0x010, 2));
    QCOMPARE(cam_->pendingAnswers(), 2);
    QCOMPARE(receive(*vc_), QByteArray(60, '\0'));
    QCOMPARE(receive(*vc_), QByteArray(60, '\0'));
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.seq, uint16_t(1));
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.seq, uint16_t(2));

    // Held back for a time: zeros until then, however many GETs come.
    cam_->addFrameFault(SimFrameFault{Kind::DelayMs, 600000, 8, 0x010, 1});
    // Even scaled by 0.01, 600000 ms is 6 seconds, so the two GETs that follow come well before
    // the answer is due.
    send(*vc_, request(8, 0x010, 8));
    QCOMPARE(receive(*vc_), QByteArray(60, '\0'));
    QCOMPARE(receive(*vc_), QByteArray(60, '\0'));
    // Drops the answer that is still held back, so it cannot turn up among the later ones.
    cam_->clearAnswers();
    cam_->addFrameFault(SimFrameFault{Kind::DelayMs, 200, 8, 0x010, 1});
    send(*vc_, request(8, 0x010, 9));
    bool got = false;  // a GET takes the answer: evaluate until the first success only
    QTRY_VERIFY_WITH_TIMEOUT(got || (got = SimFrame::decode(receive(*vc_), &answer) == SimFrame::Valid),
                             10000);
    QCOMPARE(answer.seq, uint16_t(9));

    // The buffer holds the newest 8 answers: unread ones give way instead of piling up.
    for (uint16_t seq = 20; seq < 40; ++seq) {
        send(*vc_, request(8, 0x010, seq));
    }
    // Numbers 20 to 39 were sent and 8 are kept, 32 to 39, so the next GET returns 32.
    QCOMPARE(cam_->pendingAnswers(), 8);
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.seq, uint16_t(32));
    cam_->clearAnswers();

    // One register: the later answer replaces the unread one.
    cam_->setAnswerMode(SimAnswerMode::LatestOnly);
    send(*vc_, request(8, 0x060, 3));
    send(*vc_, request(8, 0x010, 4));
    // The answer to number 3 was replaced before it was read, so only number 4 is left.
    QCOMPARE(cam_->pendingAnswers(), 1);
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.seq, uint16_t(4));

    // Frames that do not ask for an answer get none, but still act.
    send(*vc_, request(8, 0x064, 5, QByteArray::fromHex("0a58a8c003"), 0x10));
    QCOMPARE(cam_->pendingAnswers(), 0);
    QCOMPARE(cam_->stateSnapshot().addressChanges.size(), 1);
    // The address is sent lowest byte first: 0a 58 a8 c0 is read as 0xC0A8580A, or 192.168.88.10.
    QCOMPARE(cam_->stateSnapshot().addressChanges[0].address, 0xC0A8580Au);
}

void TestSimCamera::systemPayloads_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("reason");  // empty: taken
    // These requests take no data. Every id gets two rows, one without a payload that is answered,
    // and one with a single byte that is refused.
    for (int id : {0x010, 0x060, 0x063, 0x065}) {
        // Pads the id to three hex digits, as in 0x010, because the same text is part of the
        // reason the camera gives.
        const QString name = QStringLiteral("0x%1").arg(id, 3, 16, QLatin1Char('0'));
        QTest::newRow(qPrintable(name + " plain")) << id << QByteArray() << QString();
        QTest::newRow(qPrintable(name + " with a payload"))
            << id << QByteArray(1, '\0') << QStringLiteral("set 8 id %1 with 1 payload bytes").arg(name);
    }
    QTest::newRow("indication 1") << 0x001 << QByteArray(1, 1) << QString();
    // The indication has to be exactly one byte of value 1. Another value and a second byte are
    // both refused.
    QTest::newRow("indication 0") << 0x001 << QByteArray(1, 0) << "indication payload 00";
    QTest::newRow("indication of 2 bytes") << 0x001 << QByteArray(2, 1) << "indication payload 0101";
    QTest::newRow("address change") << 0x064 << QByteArray::fromHex("0a58a8c003") << QString();
    // The four address bytes are followed by a mode, which must not be 0. The row below leaves the
    // mode out altogether.
    QTest::newRow("address change, mode 0")
        << 0x064 << QByteArray::fromHex("0a58a8c000") << "address change payload 0a58a8c000";
    QTest::newRow("address change, short")
        << 0x064 << QByteArray::fromHex("0a58a8c0") << "address change payload 0a58a8c0";
}

// Requests of the system module carry exactly the payload the host sends; others are refused with status 2.
void TestSimCamera::systemPayloads() {
    QFETCH(int, id);
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);
    SimFrame answer;
    QCOMPARE(send(*vc_, request(8, uint16_t(id), 1, payload)), 60);
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(int(uint8_t(answer.payload[0])), reason.isEmpty() ? 0 : 2);
    QCOMPARE(cam_->rejects(), reason.isEmpty() ? QStringList() : QStringList{reason});
    if (!reason.isEmpty()) {
        // The reject is noted on the SET, which is the last entry but one, since the GET for the
        // answer follows it.
        QVERIFY(cam_->trace().at(cam_->trace().size() - 2).note.startsWith("rejected: "));
    }
    const SimCameraState st = cam_->stateSnapshot();
    // A refused request must leave no trace in the state, even though it got an answer.
    QCOMPARE(st.indications.size(), id == 0x001 && reason.isEmpty() ? 1 : 0);
    QCOMPARE(st.addressChanges.size(), id == 0x064 && reason.isEmpty() ? 1 : 0);
}

// Queries about a control rather than commands on it. GET_LEN answers with two bytes, lowest
// first: 3c 00 is 60. In GET_INFO the value 03 says that both GET and SET are supported.
void TestSimCamera::driverQueries_data() {
    QTest::addColumn<int>("bRequest");
    QTest::addColumn<int>("selector");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("moved");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("GET_LEN sel 2") << 0x85 << 2 << 2 << 2 << QByteArray::fromHex("3c00");
    QTest::newRow("GET_INFO sel 6") << 0x86 << 6 << 1 << 1 << QByteArray::fromHex("03");
    // Asks for 60 bytes where the answer has two. A wrong wLength is refused, not shortened.
    QTest::newRow("GET_LEN, wrong length") << 0x85 << 2 << 60 << -1 << QByteArray();
    QTest::newRow("GET_LEN sel 8") << 0x85 << 8 << 2 << -1 << QByteArray();
    QTest::newRow("GET_MIN on the command channel") << 0x82 << 2 << 60 << -1 << QByteArray();
}

void TestSimCamera::driverQueries() {
    QFETCH(int, bRequest);
    QFETCH(int, selector);
    QFETCH(int, length);
    QFETCH(int, moved);
    QFETCH(QByteArray, answer);
    QByteArray block(length, '\0');
    UsbDevRequest r;
    // Device to host, class request, addressed to an interface.
    r.bmRequestType = 0xA1;
    r.bRequest = uint8_t(bRequest);
    // The selector goes in the high byte of wValue. In wIndex the high byte is the unit, 6, and
    // the low byte the interface, 0.
    r.wValue = uint16_t(selector << 8);
    r.wIndex = 6 << 8;
    r.wLength = uint16_t(length);
    // Points into block, which must not be resized until the request has returned.
    r.data = reinterpret_cast<uint8_t*>(block.data());
    QCOMPARE(vc_->controlRequest(r), moved);
    if (moved > 0) {
        QCOMPARE(block.toHex(), answer.toHex());
    } else {
        QCOMPARE(cam_->rejects().size(), 1);
    }
}

void TestSimCamera::transferFaults() {
    // Fail the second SET, then short-count the next GET.
    cam_->addTransferFault(
        SimTransferFault{SimTransferFault::Kind::Fail, SimTransferFault::Direction::Set, 2, 1, 1, 0});
    // The fields after the direction are selector, skip, times and value. This fault takes any
    // selector, skips nothing, strikes once and reports 12 bytes. The one above skips one SET on
    // selector 2 and fails the next.
    cam_->addTransferFault(
        SimTransferFault{SimTransferFault::Kind::ShortCount, SimTransferFault::Direction::Get, -1, 0, 1, 12});
    QCOMPARE(send(*vc_, request(8, 0x010, 1)), 60);
    QCOMPARE(send(*vc_, request(8, 0x010, 2)), -1);
    QCOMPARE(send(*vc_, request(8, 0x010, 3)), 60);
    QByteArray block(60, '\0');
    // The count is short, but the GET still takes the answer from the camera. Requests 1 and 3
    // left two answers, and one remains below.
    QCOMPARE(transfer(*vc_, true, 2, &block), 12);
    QCOMPARE(cam_->trace().last().note, QString("answer taken; fault: short count"));
    QCOMPARE(cam_->commands().size(), 2);  // the failed SET never reached the firmware
    QCOMPARE(cam_->pendingAnswers(), 1);
}

// A transfer that hangs in the camera has to end with an error once the camera is unplugged,
// without waiting for the block to run out.
void TestSimCamera::blockedTransferEndsWhenCameraLeaves() {
    cam_->addTransferFault(
        SimTransferFault{SimTransferFault::Kind::Block, SimTransferFault::Direction::Any, -1, 0, 1, 600000});
    // Starts at 1, which is neither a full transfer nor an error, so the final -1 must come from
    // send().
    std::atomic<int> result{1};
    std::thread t([&] { result = send(*vc_, request(8, 0x010, 1)); });
    // Waits until the transfer is really blocked. Unplugging sooner would only test a send on a
    // dead handle.
    QTRY_COMPARE_WITH_TIMEOUT(cam_->blockedTransfers(), 1, 10000);
    QVERIFY(bus_->unplug(kLoc));
    t.join();
    QCOMPARE(result.load(), -1);
    // The request was held before it reached the command layer, so no command is recorded.
    QCOMPARE(cam_->commands().size(), 0);
}

void TestSimCamera::statusPolls() {
    // Sets the values straight in the camera's state, each to a different number, so that an
    // answer showing the wrong field is noticed.
    cam_->modify([](SimCameraState& s) {
        s.gestureControl = 1;
        s.buttonSwitch = 2;
        s.faceFocus = 4;
    });
    SimFrame answer;
    send(*vc_, request(3, 0x092, 1));
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.addr, uint8_t(0x3E));
    QCOMPARE(answer.payload.size(), 1 + 38);
    // The payload starts with the status byte, so the gesture setting is at data offset 30 and the
    // button setting at 37, the last of the 38 bytes.
    QCOMPARE(int(answer.payload[1 + 30]), 1);
    QCOMPARE(int(answer.payload[1 + 37]), 2);
    send(*vc_, request(1, 0x1D2, 2));
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.payload, QByteArray::fromHex("0004"));
    // A first byte of 01 stores the second byte, here 7. The request after it, with 00 00, reads
    // the value back.
    send(*vc_, request(1, 0x3C2, 3, QByteArray::fromHex("0107")));
    send(*vc_, request(1, 0x3C2, 4, QByteArray::fromHex("0000")));
    // Discards the answer to the write, number 3, so that the next GET returns the answer to the
    // read.
    receive(*vc_);
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.seq, uint16_t(4));
    QCOMPARE(answer.payload, QByteArray::fromHex("0007"));
}

void TestSimCamera::descriptors_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>(
        "subtypes");  // subtype of each class-specific descriptor within wTotalLength
    QTest::addColumn<int>("totalLength");
    SimDescriptors d;
    // Header, camera terminal, processing unit, extension unit and output terminal, in that order,
    // make 80 bytes. fromHex() ignores the space, which only sets the output terminal apart.
    QTest::newRow("default") << d.build() << QByteArray::fromHex("01020506 03") << 13 + 18 + 13 + 27 + 9;
    d.processingUnitId.reset();
    d.extensionUnitIds = {4, 9};
    // Without the processing unit and with a second extension unit of 27 bytes the total is 94,
    // and subtype 05 gives way to another 06.
    QTest::newRow("no pu, two xu") << d.build() << QByteArray::fromHex("01020606 03")
                                   << 13 + 18 + 27 + 27 + 9;
}

void TestSimCamera::descriptors() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, subtypes);
    QFETCH(int, totalLength);
    QCOMPARE(uint8_t(bytes[0]), uint8_t(13));
    QCOMPARE(uint8_t(bytes[1]), uint8_t(0x24));
    QCOMPARE(uint8_t(bytes[3]) | uint8_t(bytes[4]) << 8, 0x0110);
    // wTotalLength covers the class-specific descriptors only, which is why the endpoint
    // descriptors are looked for beyond it.
    const int total = uint8_t(bytes[5]) | uint8_t(bytes[6]) << 8;
    QCOMPARE(total, totalLength);
    QByteArray seen;
    // Byte 0 of a descriptor is its own length and leads to the next one, so a wrong length makes
    // the walk miss the 0x24 type byte.
    for (int at = 0; at < total; at += uint8_t(bytes[at])) {
        QCOMPARE(uint8_t(bytes[at + 1]), uint8_t(0x24));
        seen.append(bytes[at + 2]);
    }
    QCOMPARE(seen.toHex(), subtypes.toHex());
    // The endpoint descriptors follow the block.
    QCOMPARE(bytes.mid(total).toHex(), QByteArray("070583030800060525030800"));
    // Camera terminal: bControlSize 3 at offset 14, controls from 15.
    QCOMPARE(uint8_t(bytes[13 + 14]), uint8_t(3));
}

// Every transfer and the close leave one trace entry, in order, including a GET that found
// nothing.
void TestSimCamera::traceOrder() {
    // Removes the entries from plugging and opening in init(), so that the count below starts at
    // the first request.
    cam_->clearTrace();
    send(*vc_, request(8, 0x060, 0));
    receive(*vc_);
    receive(*vc_);
    vc_->close();
    const QList<SimTraceEntry> t = cam_->trace();
    QCOMPARE(t.size(), 4);
    QCOMPARE(t[0].kind, SimTraceEntry::Kind::Set);
    QVERIFY(t[0].framed);
    QCOMPARE(t[0].id, uint16_t(0x060));
    QCOMPARE(t[0].data.size(), 60);
    QCOMPARE(t[0].note, QString("answer queued"));
    QCOMPARE(t[1].kind, SimTraceEntry::Kind::Get);
    QCOMPARE(t[1].frameCheck, 0);
    QCOMPARE(t[1].note, QString("answer taken"));
    QCOMPARE(t[2].note, QString("nothing waiting"));
    QCOMPARE(t[3].kind, SimTraceEntry::Kind::Close);
    for (int i = 1; i < t.size(); ++i) {
        // The index grows strictly, whereas the time may stay the same for entries made in quick
        // succession.
        QVERIFY(t[i].index > t[i - 1].index);
        QVERIFY(t[i].timeUs >= t[i - 1].timeUs);
    }
    // The camera handles a transfer on the thread that called it, and the entry records that
    // thread.
    QCOMPARE(t[0].thread, QThread::currentThreadId());
    // A closed handle moves nothing.
    QCOMPARE(send(*vc_, request(8, 0x060, 1)), -1);
}

void TestSimCamera::handlerRegistration() {
    // A later registration replaces the standard one; the table is per personality.
    cam_->setCommandHandler(SimPersonality::MainSystem, 8, 0x010, [](SimCamera&, const SimFrame&) {
        // The handler supplies the data alone. The status byte 0 is put in front, so the payload
        // checked below is 00 01 02 03 04.
        return SimReply::ok(QByteArray::fromHex("01020304"));
    });
    int calls = 0;
    // A control handler returns the number of bytes moved, and wLength reports the whole block.
    // Its note ends up on the trace entry of the same transfer.
    cam_->setControlHandler(SimPersonality::MainSystem, SimUnit::ExtensionUnit, 6,
                            [&](SimCamera& c, SimControlRequest& r) {
                                ++calls;
                                c.note("handled");
                                return int(r.wLength);
                            });
    SimFrame answer;
    send(*vc_, request(8, 0x010, 1));
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(answer.payload, QByteArray::fromHex("0001020304"));
    QByteArray block(60, '\0');
    QCOMPARE(transfer(*vc_, false, 6, &block), 60);
    QCOMPARE(calls, 1);
    QCOMPARE(cam_->trace().last().note, QString("handled"));
    // Changes the personality without a restart. The handlers were registered for the main system
    // only, so selector 6 now fails and the replaced version command gets status 1.
    cam_->modify([](SimCameraState& s) { s.personality = SimPersonality::TransferProgram; });
    QCOMPARE(transfer(*vc_, false, 6, &block), -1);
    send(*vc_, request(8, 0x010, 2));
    QCOMPARE(SimFrame::decode(receive(*vc_), &answer), SimFrame::Valid);
    QCOMPARE(int(answer.payload[0]), 1);  // the transfer program speaks no framed commands
}

void TestSimCamera::advertisedControls_data() {
    QTest::addColumn<QByteArray>("ct");
    QTest::addColumn<QByteArray>("pu");
    QTest::addColumn<int>("unit");  // 1 camera terminal, 5 processing unit
    QTest::addColumn<int>("selector");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("answered");
    // One bit per control, lowest byte first. The rows clear single bits: 2a to 0a drops focus
    // absolute (bit 5), and 1a to 0a in the second byte drops relative pan and tilt (bit 12).
    const QByteArray ct = "2a1a02";
    const QByteArray pu = "7f1f04";
    QTest::newRow("zoom absolute") << ct << pu << 1 << 0x0B << 2 << true;
    QTest::newRow("focus absolute") << ct << pu << 1 << 0x06 << 2 << true;
    QTest::newRow("focus absolute, not advertised") << QByteArray("0a1a02") << pu << 1 << 0x06 << 2 << false;
    QTest::newRow("focus auto, not advertised") << QByteArray("2a1a00") << pu << 1 << 0x08 << 1 << false;
    QTest::newRow("pan-tilt relative, not advertised")
        << QByteArray("2a0a02") << pu << 1 << 0x0E << 4 << false;
    QTest::newRow("hue auto") << ct << pu << 5 << 0x10 << 1 << true;
    // 1f to 17 clears bit 11 of the processing unit, which is automatic hue.
    QTest::newRow("hue auto, not advertised") << ct << QByteArray("7f1704") << 5 << 0x10 << 1 << false;
    // Contrast auto is bit 18. A bitmap of two bytes ends at bit 15, so the control counts as not
    // advertised.
    QTest::newRow("contrast auto, two-byte bitmap") << ct << QByteArray("7f1f") << 5 << 0x13 << 1 << false;
    QTest::newRow("brightness, not advertised") << ct << QByteArray("7e1f04") << 5 << 0x02 << 2 << false;
}

// The camera answers exactly the standard controls its descriptors advertise.
void TestSimCamera::advertisedControls() {
    QFETCH(QByteArray, ct);
    QFETCH(QByteArray, pu);
    QFETCH(int, unit);
    QFETCH(int, selector);
    QFETCH(int, length);
    QFETCH(bool, answered);
    // Uses a second camera at another location, because the one from init() already has its
    // default descriptors and occupies kLoc.
    SimCameraConfig config = SimCameraConfig::camera(0x01300000);
    config.descriptors.cameraControls = QByteArray::fromHex(ct);
    config.descriptors.processingControls = QByteArray::fromHex(pu);
    auto cam = bus_->plug(config);
    auto vc = bus_->service(0x01300000)->videoControl();
    QCOMPARE(vc->open(), UsbVideoControl::OpenResult::Success);
    UsbDevRequest r;
    QByteArray value(length, '\0');
    r.bmRequestType = 0xA1;
    // GET_CUR, the request for a control's current value.
    r.bRequest = 0x81;
    r.wValue = uint16_t(selector << 8);
    r.wIndex = uint16_t(unit << 8);
    r.wLength = uint16_t(length);
    r.data = reinterpret_cast<uint8_t*>(value.data());
    // A control that is not advertised fails the transfer and leaves one reject. An advertised one
    // returns its full length and leaves none.
    QCOMPARE(vc->controlRequest(r), answered ? length : -1);
    QCOMPARE(cam->rejects().size(), answered ? 0 : 1);
    QCOMPARE(cam->trace().last().note.startsWith("rejected: "), !answered);
}

void TestSimCamera::settingItems_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("taken");
    // Pairs of item number and length in bytes. Numbers 2 and 9 are left out because no such items
    // exist, and the rows below check that they are refused.
    const QList<QPair<int, int>> table{{0, 1}, {1, 1}, {3, 1},  {4, 1},  {5, 1}, {6, 1},
                                       {7, 1}, {8, 3}, {10, 1}, {11, 2}, {12, 1}};
    for (const auto& row : table) {
        QTest::newRow(qPrintable(QStringLiteral("item %1").arg(row.first)))
            << row.first << row.second << true;
    }
    QTest::newRow("item 2 is none") << 2 << 1 << false;
    QTest::newRow("item 9 is none") << 9 << 1 << false;
    QTest::newRow("item 13 is none") << 13 << 1 << false;
    // The item exists, but the length does not fit. Both directions are tried: too long here, too
    // short in the two rows after it.
    QTest::newRow("item 0 with 2 bytes") << 0 << 2 << false;
    QTest::newRow("item 8 with 1 byte") << 8 << 1 << false;
    QTest::newRow("item 11 with 1 byte") << 11 << 1 << false;
}

// Setting items on selector 6 are taken only with the length the item has.
void TestSimCamera::settingItems() {
    QFETCH(int, item);
    QFETCH(int, length);
    QFETCH(bool, taken);
    QByteArray block(60, '\0');
    // The block starts with the item number and the length, followed by the data.
    block[0] = char(item);
    block[1] = char(length);
    for (int i = 0; i < length; ++i) {
        // The bytes are 11, 22, 33 in hex: distinct and not zero, so a shifted or shortened copy
        // would show in the comparison.
        block[2 + i] = char(0x11 * (i + 1));
    }
    // The transfer moves all 60 bytes even for a refused item. The refusal appears only in the
    // rejects.
    QCOMPARE(transfer(*vc_, false, 6, &block), 60);
    QCOMPARE(cam_->rejects().size(), taken ? 0 : 1);
    // The stored items belong to the camera, so they are read under its lock and the reference is
    // used only inside the lambda. A failed QCOMPARE here leaves the lambda, not the test
    // function, so later checks would still run.
    cam_->withLock([&](SimCamera& c) {
        const SimCommandState& s = c.ext<SimCommandState>();
        // A refused item must not be stored at all, not even cut to a fitting length.
        QCOMPARE(s.settingItems.contains(uint8_t(item)), taken);
        if (taken) {
            QCOMPARE(s.settingItems.value(uint8_t(item)), block.mid(2, length));
        }
    });
}

QTEST_GUILESS_MAIN(TestSimCamera)
#include "test_simcamera.moc"
