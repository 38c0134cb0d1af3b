/*
 * Drives a UvcDevice against a simulated camera and checks both ends: return values and log lines
 * on the host, traced transfers and stored state in the camera. Each test builds its own
 * CamFixture, loads answers or faults into the camera, calls the device, then compares the
 * camera's trace or state with what was asked for. The earlier tests cover commands carried in
 * fixed 60-byte blocks, the later ones file uploads, which run in the background and report
 * through the fileUploadDone signal. Faults, expected log lines and signal spies have to be in
 * place before the call they apply to.
 */
#include "sim/SimFaults.h"
#include "support/CamFixture.h"
#include "support/LogCapture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <functional>
#include <utility>

using namespace uvccmdtest;
using zava::pc::CameraStatus;
using zava::pc::UpgradeFileDownloadState;
using zava::pc::UpgradeFileUpState;
using zava::pc::UvcPreSetPosInfo;
using zava::sim::SimPersonality;
using zava::sim::SimTransferFault;

namespace {

// A primitive called on `buf` (60 bytes), its result mapped to 0 / -1 (getUpgradeProgramVer: the value).
using Primitive = std::function<long(UvcDevice&, uint8_t*)>;

// One row of the table: `selector` picks the transfers to inspect in the trace, `write` decides
// whether a SET or a GET is expected, and `failureLine` must equal the critical message the call
// logs when its transfer goes wrong.
struct PrimitiveCase {
    const char* name;
    Primitive call;
    uint8_t selector;
    bool write;
    const char* failureLine;
};

// Brings the bool primitives to the same 0 / -1 scale as those that already return a number; the
// latter are only cast to long in the table.
long ok(bool b) {
    return b ? 0 : -1;
}

// Built once, on the first call, and then shared. The data function passes an index into this list
// and the test looks the row up again, so the callables never have to travel through a QTest
// column.
const QList<PrimitiveCase>& primitiveCases() {
    static const QList<PrimitiveCase> cases = {
        {"transFileStart", [](UvcDevice& d, uint8_t* b) { return ok(d.transFileStart(b)); }, 1, true,
         "transFileStart failed"},
        {"transFileTransStateGet",
         [](UvcDevice& d, uint8_t* b) {
             return long(d.transFileTransStateGet(reinterpret_cast<UpgradeFileUpState*>(b)));
         },
         1, false, "transFileTransStateGet failed"},
        {"ugSyscall", [](UvcDevice& d, uint8_t* b) { return ok(d.ugSyscall(b)); }, 3, true,
         "ugSyscall failed"},
        {"fileDownloadReq", [](UvcDevice& d, uint8_t* b) { return ok(d.fileDownloadReq(b)); }, 4, true,
         "fileDownloadReq failed"},
        {"fileDownloadStateGet",
         [](UvcDevice& d, uint8_t* b) {
             return ok(d.fileDownloadStateGet(reinterpret_cast<UpgradeFileDownloadState*>(b)));
         },
         4, false, "fileDownloadStateGet failed"},
        {"ugUpCmd", [](UvcDevice& d, uint8_t* b) { return ok(d.ugUpCmd(b)); }, 5, true,
         "ZAVA_UPDATR_UVC_XU_CS_UP_CMD failed"},
        {"ugUpCmdState", [](UvcDevice& d, uint8_t* b) { return ok(d.ugUpCmdState(b)); }, 5, false,
         "ugUpCmdState failed"},
        {"transFileTrans", [](UvcDevice& d, uint8_t* b) { return long(d.transFileTrans(b)); }, 6, true,
         "transFileTrans failed"},
        {"transFileMagicGet", [](UvcDevice& d, uint8_t* b) { return ok(d.transFileMagicGet(b)); }, 6, false,
         "transFileMagicGet failed"},
        {"getUpgradeProgramVer", [](UvcDevice& d, uint8_t*) { return long(d.getUpgradeProgramVer()); }, 7,
         false, "getUpgradeProgramVer failed"},
    };
    return cases;
}

// Planted in the simulated camera and expected back from getUpgradeProgramVer. It must not be 0,
// because 0 is what that call returns on failure.
constexpr uint32_t kProgramVersion = 0x01011901;

// Makes test data whose bytes depend on their position, so lost or shifted data shows. With i * 7
// alone the bytes would repeat every 256; the i / 251 term breaks that: byte 0 is 0, while byte
// 256 is (1792 + 1) & 0xFF = 1. Size 0 gives an empty array.
QByteArray pattern(int size) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) {
        b[i] = char((i * 7 + i / 251) & 0xFF);
    }
    return b;
}

}  // namespace

// The tests share no members, so they can run alone or in any order. QtTest pairs a slot with its
// data function by name: `primitives` runs once per row of `primitives_data`.
class TestUvcCmdDirect : public QObject {
    Q_OBJECT
private slots:
    // Crosses the ten primitives with three outcomes, giving 30 rows.
    void primitives_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("fault");  // 0 none, 1 request fails, 2 59 bytes moved
        for (int i = 0; i < primitiveCases().size(); ++i) {
            for (int fault : {0, 1, 2}) {
                // Indexed by the fault number, so the order has to follow 0, 1, 2 as in the column
                // above.
                static const char* names[] = {"ok", "fails", "short"};
                QTest::newRow(
                    qPrintable(QStringLiteral("%1 %2").arg(primitiveCases().at(i).name).arg(names[fault])))
                    << i << fault;
            }
        }
    }
    void primitives() {
        QFETCH(int, index);
        QFETCH(int, fault);
        const PrimitiveCase& c = primitiveCases().at(index);
        CamFixture fx;
        QVERIFY(fx.start(1, false, SimPersonality::UpgradeSystem));
        fx.cam->withLock([](SimCamera& cam) { cam.state().upgradeProgramVersion = kProgramVersion; });
        // Selectors 1, 4 and 5 answer a GET with 60 equal bytes that differ per selector: 0x41,
        // 0x44 and 0x45. A read that went to the wrong selector would therefore bring back the
        // wrong filler.
        fx.modify([](SimCommandState& s) {
            for (uint8_t sel : {1, 4, 5}) {
                s.getAnswer.insert(sel, QByteArray(60, char(0x40 + sel)));
            }
        });
        // ignoreMessage also works as a check: QtTest fails the test if the announced line is
        // never logged. In the fault, the 0 lets no matching transfer through first, the 1 hits a
        // single transfer, and 59 is the byte count a short transfer reports, one less than the
        // block.
        if (fault != 0) {
            QTest::ignoreMessage(QtCriticalMsg, c.failureLine);
            fx.cam->addTransferFault(
                {fault == 1 ? SimTransferFault::Kind::Fail : SimTransferFault::Kind::ShortCount,
                 c.write ? SimTransferFault::Direction::Set : SimTransferFault::Direction::Get, c.selector, 0,
                 1, 59});
        }
        // A write sends the position-dependent pattern. A read starts from 0x5a in each byte, so
        // it can be seen afterwards whether the call touched the buffer.
        QByteArray buf = c.write ? pattern(60) : QByteArray(60, '\x5a');
        const long result = c.call(*fx.dev, reinterpret_cast<uint8_t*>(buf.data()));

        // These checks come before the split by fault, so a failed or short request must look the
        // same on the wire as a good one, data included. The single trace entry also shows that a
        // primitive does not retry.
        const QList<SimTraceEntry> t = fx.transfers(c.selector);
        QCOMPARE(t.size(), 1);
        // By the USB and UVC standards, 0x21 is a class request to an interface and 0xA1 the same
        // towards the host; bRequest 0x01 is SET_CUR and 0x81 is GET_CUR.
        QCOMPARE(int(t[0].bmRequestType), c.write ? 0x21 : 0xA1);
        QCOMPARE(int(t[0].bRequest), c.write ? 0x01 : 0x81);
        QCOMPARE(int(t[0].unitId), 4);
        QCOMPARE(int(t[0].interfaceNumber), 1);
        QCOMPARE(int(t[0].wLength), 60);
        if (c.write) {
            QCOMPARE(t[0].data, pattern(60));
        }

        // The version read is the one primitive that ignores `buf` and returns its value directly,
        // so its failure shows as 0 instead of -1.
        const bool isVersion = c.selector == 7;
        if (fault != 0) {
            QCOMPARE(result, isVersion ? 0L : -1L);
            // This holds for the short row too: although 59 of the 60 bytes moved, none of them
            // may reach the caller.
            if (!c.write && !isVersion) {
                QCOMPARE(buf, QByteArray(60, '\x5a'));  // a failed read leaves the caller's bytes
            }
            return;
        }
        QCOMPARE(result, isVersion ? long(kProgramVersion) : 0L);
        if (c.write) {
            QCOMPARE(fx.state([&](SimCommandState& s) { return s.lastSetBlock.value(c.selector); }),
                     pattern(60));
        } else if (c.selector == 6) {
            // The text has 17 characters; the length 18 takes in the literal's terminating NUL, so
            // the camera's string must end there as well.
            QCOMPARE(buf.left(18), QByteArray("010203.ZV_upgrade", 18));
        } else if (!isVersion) {
            // Reached by selectors 1, 4 and 5, the ones given filler answers above. For selector 4
            // the expected block is 60 times 0x44.
            QCOMPARE(buf, QByteArray(60, char(0x40 + c.selector)));
        }
    }

    // Tries one write and one read after close(). Both must report failure in their own way, false
    // and 0, and the exchange count must stay at 0.
    void primitiveOnAClosedDeviceFails() {
        CamFixture fx;
        QVERIFY(fx.start(1, false, SimPersonality::UpgradeSystem));
        fx.dev->close();
        uint8_t buf[60] = {};
        QVERIFY(!fx.dev->ugSyscall(buf));
        QCOMPARE(fx.dev->getUpgradeProgramVer(), 0u);
        QCOMPARE(fx.exchanges(), 0);
    }

    // Sends raw requests instead of going through the named calls. In UVC, 0x85 is GET_LEN,
    // answered with a 16-bit little-endian size (60 is 0x3C, 0x00), and 0x86 is GET_INFO, where
    // the bits 1 and 2 mean GET and SET are supported, hence 3.
    void directBlocksDescribeThemselves() {
        CamFixture fx;
        QVERIFY(fx.start());
        uint8_t len[2] = {};
        QCOMPARE(fx.dev->xuControlRequest(0xA1, 0x85, 4, len, 2), 2);
        QCOMPARE(int(len[0] | len[1] << 8), 60);
        uint8_t info = 0;
        QCOMPARE(fx.dev->xuControlRequest(0xA1, 0x86, 7, &info, 1), 1);
        QCOMPARE(int(info), 3);
        uint8_t block[60] = {};
        QCOMPARE(fx.dev->xuControlRequest(0xA1, 0x81, 4, block, 59), -1);  // wrong length
        // One reject in total: the 59-byte request reached the camera and was turned down there,
        // while the two queries before it were accepted.
        QCOMPARE(fx.cam->rejects().size(), 1);
    }

    // ignoreMessage compares plain strings in full, so the uneven spacing in these texts is
    // significant. The 59 in the read messages is the byte count of the short transfer set up in
    // the test.
    void directSwitches_data() {
        QTest::addColumn<int>("selector");
        QTest::addColumn<QString>("setFailure");
        QTest::addColumn<QString>("getFailure");
        QTest::newRow("target select") << 3 << "set ai select target true  failed"
                                       << "Invalid ret = 59";
        QTest::newRow("gesture") << 4 << "set ai gesture true failed"
                                 << "Invalid ret  59";
        QTest::newRow("gimbal lock") << 5 << "set gimbal lock true failed"
                                     << "Invalid ret_val = 59";
    }
    void directSwitches() {
        QFETCH(int, selector);
        QFETCH(QString, setFailure);
        QFETCH(QString, getFailure);
        CamFixture fx;
        QVERIFY(fx.start());
        // `set` and `get` choose the device call from the selector, with 5 as the fallthrough, so
        // one test body serves the three switches.
        auto set = [&](bool on) {
            return selector == 3
                       ? fx.dev->aiSetTargetSelect(on)
                       : (selector == 4 ? fx.dev->aiSetGestureCtrl(on) : fx.dev->aiSetGimbalLock(on));
        };
        auto get = [&](bool& on) {
            return selector == 3
                       ? fx.dev->aiGetTargetSelect(on)
                       : (selector == 4 ? fx.dev->aiGetGestureCtrl(on) : fx.dev->aiGetGimbalLock(on));
        };
        QCOMPARE(set(true), 0);
        bool on = false;
        QCOMPARE(get(on), 0);
        QVERIFY(on);
        // The list is taken before the switch is turned off again, so it holds just the first SET
        // and its read back. The switch is byte 0 of the block; the other 59 bytes are zero.
        const QList<SimTraceEntry> t = fx.transfers(uint8_t(selector));
        QCOMPARE(t.size(), 2);
        QCOMPARE(t[0].data, QByteArray(1, '\x01').leftJustified(60, '\0'));
        QCOMPARE(set(false), 0);
        QCOMPARE(get(on), 0);
        QVERIFY(!on);

        fx.cam->addTransferFault(
            {SimTransferFault::Kind::Fail, SimTransferFault::Direction::Set, selector, 0, 1, 0});
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(setFailure));
        QCOMPARE(set(true), -1);
        fx.cam->addTransferFault(
            {SimTransferFault::Kind::ShortCount, SimTransferFault::Direction::Get, selector, 0, 1, 59});
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(getFailure));
        // The last good read gave false. Starting from true means a failed read that still wrote
        // its result would be noticed.
        on = true;
        QCOMPARE(get(on), -1);
        QVERIFY(on);
    }

    // The reset shares selector 6 with the setting items and is a block of zeros. Media mode also
    // starts with 0 but has 1 in its second byte, which tells the two apart.
    void gimbalReset() {
        CamFixture fx;
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->gimbalReset(), 0);
        QCOMPARE(fx.state([](SimCommandState& s) { return s.gimbalResets; }), 1);
        QCOMPARE(fx.transfers(6).first().data, QByteArray(60, '\0'));
    }

    // The expected blocks read as item number, count of value bytes, then the value with its low
    // byte first. Suspend time 300 is 0x012C, so it becomes 0b 02 2c 01; the button action has
    // three value bytes, so its count is 03. The rest of the 60 bytes is zero.
    void settingItems_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<QByteArray>("blockHex");
        QTest::addColumn<QString>("function");
        QTest::addColumn<bool>("logsSuccess");
        QTest::newRow("media mode") << 0 << QByteArray("000102") << "cameraSetMediaMode" << true;
        QTest::newRow("hdr") << 1 << QByteArray("010101") << "cameraSetHdr" << true;
        // The call passes 0x1234 but the item has room for one value byte, so only 0x34 is sent.
        QTest::newRow("face AE low byte") << 2 << QByteArray("030134") << "cameraSetFaceAE" << true;
        QTest::newRow("fov") << 3 << QByteArray("040105") << "cameraSetFov" << true;
        QTest::newRow("mask mode") << 4 << QByteArray("050103") << "cameraSetMaskMode" << false;
        // Levels are clamped to 0..100 before sending: 150 goes out as 0x64, which is 100, and in
        // the next row -5 goes out as 0.
        QTest::newRow("mask level above 100") << 5 << QByteArray("060164") << "cameraSetMaskLevel" << false;
        QTest::newRow("mask level below 0") << 6 << QByteArray("060100") << "cameraSetMaskLevel" << false;
        QTest::newRow("button mode") << 7 << QByteArray("070102") << "cameraSetButtonMode" << false;
        QTest::newRow("button action")
            << 8 << QByteArray("0803a1b2c3") << "cameraSetCustomizeButtonAction" << false;
        QTest::newRow("noise cancellation")
            << 9 << QByteArray("0a0101") << "cameraSetNoiseCancellation" << true;
        QTest::newRow("suspend time") << 10 << QByteArray("0b022c01") << "cameraSetSuspendTime" << true;
        QTest::newRow("vertical mode") << 11 << QByteArray("0c0101") << "cameraSetVerticalMode" << true;
    }
    void settingItems() {
        QFETCH(int, which);
        QFETCH(QByteArray, blockHex);
        QFETCH(QString, function);
        QFETCH(bool, logsSuccess);
        const QByteArray block = QByteArray::fromHex(blockHex);
        CamFixture fx;
        QVERIFY(fx.start());
        UvcDevice& d = *fx.dev;
        UvcDevice::ButtonAction action;
        action.bytes[0] = 0xA1;
        action.bytes[1] = 0xB2;
        action.bytes[2] = 0xC3;
        // Indexed by the `which` column, so the entries must stay in the order of the data rows.
        const std::function<int()> calls[] = {
            [&] { return d.cameraSetMediaMode(UvcDevice::MediaMode(2)); },
            [&] { return d.cameraSetHdr(true); },
            [&] { return d.cameraSetFaceAE(0x1234); },
            [&] { return d.cameraSetFov(5); },
            [&] { return d.cameraSetMaskMode(UvcDevice::MediaMaskMode(3)); },
            [&] { return d.cameraSetMaskLevel(150); },
            [&] { return d.cameraSetMaskLevel(-5); },
            [&] { return d.cameraSetButtonMode(2); },
            [&] { return d.cameraSetCustomizeButtonAction(action); },
            [&] { return d.cameraSetNoiseCancellation(1); },
            [&] { return d.cameraSetSuspendTime(300); },
            [&] { return d.cameraSetVerticalMode(0x101); },
        };
        // Success names the value (block byte 2), failure the item (byte 0).
        if (logsSuccess) {
            // Only byte 2 is named, even for a two-byte value: suspend time 300 is logged as 44,
            // its low byte 0x2c. Rows without `logsSuccess` expect no particular line.
            QTest::ignoreMessage(
                QtDebugMsg,
                qPrintable(QStringLiteral("%1 %2 successfully").arg(function).arg(uint8_t(block[2]))));
        }
        QCOMPARE(calls[which](), 0);
        const QList<SimTraceEntry> t = fx.transfers(6);
        QCOMPARE(t.size(), 1);
        QCOMPARE(t[0].data, block.leftJustified(60, '\0'));
        // The fault is added after the first call, so the same setter is seen succeeding once and
        // then failing. The failure line names the item in decimal: 0x0a is printed as 10.
        fx.cam->addTransferFault(
            {SimTransferFault::Kind::Fail, SimTransferFault::Direction::Set, 6, 0, 1, 0});
        QTest::ignoreMessage(QtCriticalMsg,
                             qPrintable(QStringLiteral("%1 %2 failed").arg(function).arg(uint8_t(block[0]))));
        QCOMPARE(calls[which](), -1);
    }

    void cameraStatus() {
        CamFixture fx;
        QVERIFY(fx.start());
        CameraStatus st;
        QVERIFY(fx.dev->getCameraStatus(st));
        const QByteArray expected = fx.state([](SimCommandState& s) { return s.cameraStatus; });
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(st.bytes), 60), expected);
        // Selector 6 is also where transFileMagicGet reads its version text. This makes sure the
        // block compared above is really a status and not that text.
        QVERIFY(!expected.startsWith("010203.ZV"));
        CameraStatus untouched;
        // The 0x77 filler shows that a read one byte short leaves the caller's structure as it
        // was.
        std::memset(untouched.bytes, 0x77, 60);
        fx.cam->addTransferFault(
            {SimTransferFault::Kind::ShortCount, SimTransferFault::Direction::Get, 6, 0, 1, 59});
        QVERIFY(!fx.dev->getCameraStatus(untouched));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(untouched.bytes), 60), QByteArray(60, '\x77'));
    }

    // Follows one preset through add, get, trigger and remove, then asks for it once more when it
    // is gone.
    void presets() {
        CamFixture fx;
        QVERIFY(fx.start());
        UvcPreSetPosInfo in;
        in.id = 7;
        in.t = -1234;
        in.p = 4321;
        in.z = 250;
        // 47 is the longest name an answer can carry: the block has 60 bytes, of which 3 are the
        // answer's head and 10 the fixed fields, the last of these being the name length.
        in.nameLen = 47;
        std::memset(in.name, 'n', in.nameLen);
        QCOMPARE(fx.dev->presetPositionAdd(&in), 0);
        // In the add command the structure starts at byte 1, after a single leading byte, so 10 +
        // 47 bytes are compared from there.
        QCOMPARE(fx.transfers(7).first().data.mid(1, 10 + 47),
                 QByteArray(reinterpret_cast<const char*>(&in), 10 + 47));

        UvcPreSetPosInfo out;
        QCOMPARE(fx.dev->presetPositionGet(7, &out), 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(&out), 10 + 47),
                 QByteArray(reinterpret_cast<const char*>(&in), 10 + 47));

        QCOMPARE(fx.dev->presetPositionTrigger(7), 0);
        QCOMPARE(fx.state([](SimCommandState& s) { return s.presetTriggers; }), QList<uint8_t>{7});
        QCOMPARE(fx.dev->presetPositionRemove(7), 0);
        // Asking for an absent preset is not an error: the call returns 0 and marks the result
        // with id 255. The 1 put in first is neither 255 nor 7, so the marker must come from the
        // call.
        out.id = 1;
        QCOMPARE(fx.dev->presetPositionGet(7, &out), 0);  // absent
        QCOMPARE(int(out.id), 255);
        QCOMPARE(fx.dev->presetPositionGet(7, nullptr), -1);
    }

    // A get takes two transfers, a SET with the query and a GET for the answer, and each has its
    // own failure line; that is why call 3 appears twice with different directions.
    void presetFailureLines_data() {
        QTest::addColumn<int>("call");       // 0 add, 1 remove, 2 trigger, 3 get
        QTest::addColumn<int>("direction");  // of the failing transfer: 0 set, 1 get
        QTest::addColumn<QString>("line");
        QTest::newRow("add") << 0 << 0 << "add gimbal preset pose failed";
        QTest::newRow("remove") << 1 << 0 << "remove gimbal preset pose failed";
        QTest::newRow("trigger") << 2 << 0 << "trigger gimbal preset pose failed";
        QTest::newRow("query") << 3 << 0 << "query gimbal preset failed";
        QTest::newRow("answer") << 3 << 1 << "get gimbal preset failed";
    }
    void presetFailureLines() {
        QFETCH(int, call);
        QFETCH(int, direction);
        QFETCH(QString, line);
        CamFixture fx;
        QVERIFY(fx.start());
        fx.cam->addTransferFault(
            {SimTransferFault::Kind::Fail,
             direction == 0 ? SimTransferFault::Direction::Set : SimTransferFault::Direction::Get, 7, 0, 1,
             0});
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(line));
        UvcPreSetPosInfo info;
        info.id = 4;
        const int result = call == 0   ? fx.dev->presetPositionAdd(&info)
                           : call == 1 ? fx.dev->presetPositionRemove(4)
                           : call == 2 ? fx.dev->presetPositionTrigger(4)
                                       : fx.dev->presetPositionGet(4, &info);
        QCOMPARE(result, -1);
        // For the two get rows this shows that neither a failed query nor a failed answer changes
        // the caller's structure.
        QCOMPARE(int(info.id), 4);
    }

    // An add has 1 leading byte and 10 bytes of fixed fields, so 49 name bytes fill the block
    // exactly (1 + 10 + 49 = 60) and 50 would need 61.
    void presetBounds_data() {
        QTest::addColumn<int>("nameLen");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("sent");
        QTest::newRow("49 sent") << 49 << 0 << true;
        QTest::newRow("50 refused") << 50 << -1 << false;
    }
    void presetBounds() {
        QFETCH(int, nameLen);
        QFETCH(int, result);
        QFETCH(bool, sent);
        CamFixture fx;
        QVERIFY(fx.start());
        UvcPreSetPosInfo in;
        in.nameLen = uint8_t(nameLen);
        QCOMPARE(fx.dev->presetPositionAdd(&in), result);
        // A name that is too long must be refused before anything is sent, not by the camera.
        QCOMPARE(fx.transfers(7).size(), sent ? 1 : 0);
    }

    // An answer must begin with 0xaa and 0x01; the preset follows from byte 3, with its name
    // length in byte 12. 0x2f is 47 and just fits after the 13 bytes before it, while 0x30 is 48
    // and would run one byte past the block.
    void presetAnswers_data() {
        QTest::addColumn<QByteArray>("answerHex");
        QTest::addColumn<int>("result");
        QTest::newRow("name length 48") << QByteArray("aa010001000000000000000030") << -1;
        QTest::newRow("bad head") << QByteArray("ab0100") << -1;
        QTest::newRow("bad kind") << QByteArray("aa0200") << -1;
        QTest::newRow("name length 47") << QByteArray("aa01000100000000000000002f") << 0;
    }
    void presetAnswers() {
        QFETCH(QByteArray, answerHex);
        QFETCH(int, result);
        CamFixture fx;
        QVERIFY(fx.start());
        // The camera takes the query without acting on it and answers the prepared block.
        fx.modify([&](SimCommandState& s) {
            s.ignoreNextSet.insert(7, 1);
            s.presetAnswer = QByteArray::fromHex(answerHex);
        });
        UvcPreSetPosInfo out;
        // The id 9 differs from the 1 in the prepared answers, so the last check tells a filled
        // structure from one left alone after a rejected answer.
        out.id = 9;
        QCOMPARE(fx.dev->presetPositionGet(1, &out), result);
        QCOMPARE(int(out.id), result == 0 ? 1 : 9);
    }

    // A packet carries 51 bytes of the file, so 51 bytes need one packet and 52 need two, the
    // second with a single byte. 51 * 1000 + 1 bytes make 1001 packets, enough to pass the state
    // read made along the way.
    void ownUpload_data() {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("one packet") << 51;
        QTest::newRow("two packets") << 52;
        QTest::newRow("past the first state read") << 51 * 1000 + 1;
    }
    void ownUpload() {
        QFETCH(int, size);
        CamFixture fx;
        QVERIFY(fx.start());
        fx.modify([](SimCommandState& s) { s.legacy.enabled = true; });
        QTemporaryDir dir;
        const QString path = dir.filePath("up.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(size));
        // Closing flushes QFile's buffer, so the upload finds the whole file on disk.
        f.close();
        // Ten characters over the limit of 50, to see the name cut.
        const QString longName = QString(60, QLatin1Char('x'));
        QSignalSpy done(fx.dev.get(), &UvcDevice::fileUploadDone);
        QVERIFY(fx.dev->startFileUploadAsync(path, longName));
        // The upload runs in the background; this macro keeps the event loop going until the
        // signal arrives or 60 seconds pass. The signal's first argument is 2 for a finished
        // upload and 3 for a failed one.
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 60000);
        QCOMPARE(done.first().first().toInt(), 2);
        const auto legacy = fx.state([](SimCommandState& s) { return s.legacy; });
        QCOMPARE(legacy.length, uint32_t(size));
        QCOMPARE(legacy.name, QString(50, QLatin1Char('x')));
        QCOMPARE(legacy.data, pattern(size));
        QVERIFY2(fx.cam->rejects().isEmpty(), qPrintable(fx.cam->rejects().join("; ")));
    }

    // 102 bytes are two packets and 51 * 1000 bytes are exactly 1000, so packet 1000 is the last
    // one, counting from 1. A failed write gives 0 resends because the camera did not take that
    // packet the first time; a dropped one is sent again on the camera's word and counts as 1.
    void ownUploadRecovers_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("failWrite");  // data write to fail once (1-based), 0 none
        QTest::addColumn<int>("drop");       // packet the camera loses once, 0 none
        QTest::addColumn<int>("resends");    // packets the camera took a second time
        QTest::newRow("failed write sent again") << 102 << 1 << 0 << 0;
        QTest::newRow("lost last packet resent in the check") << 51 * 1000 << 0 << 1000 << 1;
    }
    void ownUploadRecovers() {
        QFETCH(int, size);
        QFETCH(int, failWrite);
        QFETCH(int, drop);
        QFETCH(int, resends);
        CamFixture fx;
        QVERIFY(fx.start());
        fx.modify([&](SimCommandState& s) {
            s.legacy.enabled = true;
            if (drop) {
                s.legacy.dropOnce = {uint32_t(drop)};
            }
        });
        // The fault counts SETs on selector 3, so failWrite 1 lets 2 of them pass and fails the
        // third, which is the first data write.
        if (failWrite) {
            // Start and header come first.
            fx.cam->addTransferFault(
                {SimTransferFault::Kind::Fail, SimTransferFault::Direction::Set, 3, 1 + failWrite, 1, 0});
        }
        QTemporaryDir dir;
        const QString path = dir.filePath("up.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(size));
        f.close();
        QSignalSpy done(fx.dev.get(), &UvcDevice::fileUploadDone);
        QVERIFY(fx.dev->startFileUploadAsync(path, "t"));
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 60000);
        QCOMPARE(done.first().first().toInt(), 2);
        const auto legacy = fx.state([](SimCommandState& s) { return s.legacy; });
        QCOMPARE(legacy.data, pattern(size));
        QCOMPARE(legacy.resendsTaken, resends);
    }

    void ownUploadFails_data() {
        QTest::addColumn<bool>("wrongLength");
        QTest::newRow("camera expects another length") << true;
        QTest::newRow("camera never completes: time limit") << false;
    }
    // Both rows must end with result 3 instead of hanging: one because the camera reports a length
    // of 5 for a 51000-byte file, the other because the camera stays stuck until the upload's own
    // time limit.
    void ownUploadFails() {
        QFETCH(bool, wrongLength);
        CamFixture fx;
        QVERIFY(fx.start(1, true, SimPersonality::MainSystem, 0.005));
        fx.modify([&](SimCommandState& s) {
            s.legacy.enabled = true;
            if (wrongLength) {
                s.legacy.reportLength = 5;
            } else {
                s.legacy.stuck = true;
            }
        });
        QTemporaryDir dir;
        const QString path = dir.filePath("up.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(wrongLength ? 51 * 1000 : 51));
        f.close();
        QSignalSpy done(fx.dev.get(), &UvcDevice::fileUploadDone);
        QElapsedTimer t;
        t.start();
        QVERIFY(fx.dev->startFileUploadAsync(path, "t"));
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 60000);
        QCOMPARE(done.first().first().toInt(), 3);
        if (!wrongLength) {
            // The limit is 100000 ms on the link's clock, converted by TimeScale::ms, while the
            // 60000 ms wait above is not converted. The 50 ms allow for timer rounding. Only
            // giving up too early is caught here.
            QVERIFY(t.elapsed() >= TimeScale::ms(100000) - 50);
        }
    }

    // A file queued while another one is moving is not lost: it runs after the first one.
    void uploadQueuedDuringUpload() {
        CamFixture fx;
        QVERIFY(fx.start());
        fx.modify([](SimCommandState& s) { s.legacy.enabled = true; });
        QTemporaryDir dir;
        const QString first = dir.filePath("first.bin");
        const QString second = dir.filePath("second.bin");
        // The sizes differ, 153 bytes in three packets and 262 bytes in six, the last holding 7,
        // so the data left in the camera shows which file came last.
        for (const auto& [path, size] : {std::pair<QString, int>{first, 51 * 3}, {second, 51 * 5 + 7}}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pattern(size));
        }
        std::atomic<bool> queued{false};
        fx.cam->setTransferHook([&](zava::sim::SimCamera&, const SimTraceEntry& e) {
            // The first SET on selector 3 proves the first upload is under way. exchange(true)
            // stands last in the condition, so other transfers don't use up the flag, and it lets
            // the second file be queued only once although the hook sees later SETs too.
            if (e.kind == SimTraceEntry::Kind::Set && e.selector == 3 && !queued.exchange(true)) {
                fx.dev->startFileUploadAsync(second, "second");
            }
        });
        QSignalSpy done(fx.dev.get(), &UvcDevice::fileUploadDone);
        QVERIFY(fx.dev->startFileUploadAsync(first, "first"));
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 60000);
        // The hook refers to `queued` and `second`, which are destroyed before `fx` because they
        // were declared after it. It has to be removed while they still exist.
        fx.cam->setTransferHook(nullptr);
        QCOMPARE(done.at(0).first().toInt(), 2);
        QCOMPARE(done.at(1).first().toInt(), 2);
        // The camera state holds one upload, so finding the second file here, after two good
        // results, shows that it ran after the first.
        const auto legacy = fx.state([](SimCommandState& s) { return s.legacy; });
        QCOMPARE(legacy.name, QStringLiteral("second"));
        QCOMPARE(legacy.data, pattern(51 * 5 + 7));
    }

    // A missing file is refused at once by the return value: no signal follows and nothing is sent
    // on selector 3.
    void uploadQueueNeedsAFile() {
        CamFixture fx;
        QVERIFY(fx.start());
        QSignalSpy done(fx.dev.get(), &UvcDevice::fileUploadDone);
        QVERIFY(!fx.dev->startFileUploadAsync(QStringLiteral("/nonexistent/file.bin"), "t"));
        fx.commandsAfter(0);
        QCOMPARE(done.count(), 0);
        QCOMPARE(fx.transfers(3).size(), 0);
    }
    // The upload's limits at their exact boundary: the name is cut after 50 bytes; six failed data writes
    // (each sent again) and six failed state reads in the check are survived, the seventh of either ends
    // the upload.
    void uploadLimitsAtTheirBoundary_data() {
        QTest::addColumn<int>("nameLength");
        QTest::addColumn<int>("direction");  // of the failing transfers: 0 none, 1 data writes, 2 state reads
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("result");
        QTest::newRow("name of 50 bytes") << 50 << 0 << 0 << 2;
        QTest::newRow("name of 51 bytes") << 51 << 0 << 0 << 2;
        QTest::newRow("six failed writes") << 1 << 1 << 6 << 2;
        QTest::newRow("seven failed writes") << 1 << 1 << 7 << 3;
        QTest::newRow("six failed state reads") << 1 << 2 << 6 << 2;
        QTest::newRow("seven failed state reads") << 1 << 2 << 7 << 3;
    }
    void uploadLimitsAtTheirBoundary() {
        QFETCH(int, nameLength);
        QFETCH(int, direction);
        QFETCH(int, failures);
        QFETCH(int, result);
        CamFixture fx;
        QVERIFY(fx.start());
        fx.modify([](SimCommandState& s) { s.legacy.enabled = true; });
        // The same fault serves both directions: for writes it skips 2 transfers and then fails
        // `failures` in a row, for state reads it starts with the first one.
        if (direction == 1) {
            // Start and header come first; the first data write then fails again and again.
            fx.cam->addTransferFault(
                {SimTransferFault::Kind::Fail, SimTransferFault::Direction::Set, 3, 2, failures, 0});
        } else if (direction == 2) {
            // A file this small has no state read before its check.
            fx.cam->addTransferFault(
                {SimTransferFault::Kind::Fail, SimTransferFault::Direction::Get, 3, 0, failures, 0});
        }
        QTemporaryDir dir;
        const QString path = dir.filePath("up.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(102));
        f.close();
        // The letters run through the alphabet, so the position of the cut shows: the 51-character
        // name goes from 'a' to 'y', and its first 50 end in 'x'. The characters are ASCII, so
        // characters and bytes count the same.
        QString name;
        for (int i = 0; i < nameLength; ++i) {
            name += QChar('a' + i % 26);
        }
        LogCapture log;
        QSignalSpy done(fx.dev.get(), &UvcDevice::fileUploadDone);
        QVERIFY(fx.dev->startFileUploadAsync(path, name));
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 60000);
        QCOMPARE(done.first().first().toInt(), result);
        // Too many failed writes and too many failed state reads end with the same message, logged
        // once; runs that recover must not log it.
        QCOMPARE(log.count("Too many data transmission errors"), result == 2 ? 0 : 1);
        if (result == 2) {
            const auto legacy = fx.state([](SimCommandState& s) { return s.legacy; });
            QCOMPARE(legacy.name, name.left(50));
            QCOMPARE(legacy.data, pattern(102));
        }
    }
};

// The class with Q_OBJECT lives in a .cpp file, so the moc output is included below, where the
// class is already complete.
QTEST_MAIN(TestUvcCmdDirect)
#include "test_uvccmd_direct.moc"
