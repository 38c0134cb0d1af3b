/*
 * Runs UvcDevice against a simulated camera on a simulated USB bus. A test typically sets the
 * camera's state or adds a frame fault, opens a device through makeDevice(), makes a request, and
 * then compares the result with the camera's state, its trace or the captured log. The IP
 * addresses that initDev() obtains come from the process-wide GlobalParams pool, so tests that
 * initialise a device hand its address back at the end. Calls made before initDev() has succeeded
 * are expected to be refused.
 */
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

using namespace zava::pc;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;
using zava::sim::SimFrameFault;
using zava::sim::SimTraceEntry;
using zava::sim::SimUsbBus;
using Frame = ProtocolMsg::FrmPacket;
using Kind = SimTraceEntry::Kind;
using FaultKind = SimFrameFault::Kind;

Q_DECLARE_METATYPE(SimFrameFault)

namespace {

// The bus location shared by plugging in, opening the device and checking that it has left the
// bus.
constexpr uint32_t kLoc = 0x01200000;

}  // namespace

// The camera object over its link: identity, initialisation, and the table that routes its non-blocking
// answers. The link itself is tested in test_uvclink.
class TestUvcDevice : public QObject, SimBusFixture {
    Q_OBJECT

    std::unique_ptr<UvcDevice> makeDevice(bool manual = false, bool openIt = true) {
        auto dev = std::make_unique<UvcDevice>(bus->service(kLoc), UvcDevice::DevModeUvc);
        // Chosen before open(). With manual cycles the test moves the queue itself through
        // cycleOnce(), as nonBlockingRouting() does.
        dev->setManualCycles(manual);
        if (openIt) {
            // QCOMPARE leaves the enclosing function with a bare return on failure, which wouldn't
            // compile in a function that returns a pointer. The lambda gives it a void function,
            // so a failed open is recorded and the device is still returned.
            [&] { QCOMPARE(dev->open(), 0); }();
        }
        return dev;
    }

private slots:
    void initTestCase() { shortenTime(); }
    // Qt Test calls init() before and cleanup() after each data row, not just once per test
    // function, so the camera is plugged in and removed for each row.
    void init() { QVERIFY(plugCamera(kLoc)); }
    void cleanup() { unplugAll(); }

    // ---- routing of non-blocking answers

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
        // Status 0 is forced in the unknown rows so that the answer doesn't count as an error
        // response. The expected log line then comes from the routing step finding no entry for
        // the command.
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
        // Four different values show which field was delivered: the short status must give {1, 2},
        // face focus {3} and run status {4}.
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
        // Created after the device has been opened, so messages from opening it can't add to the
        // exact count checked below.
        LogCapture capture;
        Frame frame = request(set, uint16_t(id), length);
        // NoError here says no more than that the packet was accepted. The exchange with the
        // camera happens in the cycles that follow, and the answer reaches the receiver through
        // the slot's name.
        QCOMPARE(dev->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create(slot), &receiver),
                 UvcDevice::NoError);
        // The limit of five cycles turns a packet that never leaves the queue into a failed
        // comparison instead of an endless loop.
        for (int i = 0; i < 5 && dev->queuedPackets() > 0; ++i) {
            QVERIFY(dev->cycleOnce());
        }
        QCOMPARE(dev->queuedPackets(), 0);
        // The test runs no event loop before this, so the slot must have been called within the
        // cycles. In the error rows the expected list is empty, which proves that nothing was
        // delivered.
        QCOMPARE(receiver.calls, calls);
        if (!log.isEmpty()) {
            QCOMPARE(capture.count(log), 1);
        }
    }

    // ---- identity

    void deviceInfo() {
        cam->modify([](zava::sim::SimCameraState& s) {
            s.productIndex = 2;
            s.branchIndex = 0;
            s.platformIndex = 5;
            s.buildIndex = 0;
            // One number per byte, highest first: 0x03000010 becomes 3.0.0.16.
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
        // The name carries the serial number in upper case, while sn() keeps the case the camera
        // sent.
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
        // These ask for the uuid, the version, the device info and the serial number. Comparing
        // the whole list also catches a repeated or additional request.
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
        // Read as a signed byte this would be -128 and pass a check of the upper bound alone, so
        // it must be refused as well.
        QTest::newRow("product 0x80") << 0 << 0x80;
    }
    void deviceInfoOutOfRange() {
        QFETCH(int, index);
        QFETCH(int, value);
        cam->modify([&](zava::sim::SimCameraState& s) {
            // The row's index picks which one of the four positions gets the bad value; the other
            // three keep the camera's defaults.
            uint8_t* fields[] = {&s.productIndex, &s.branchIndex, &s.platformIndex, &s.buildIndex};
            *fields[index] = uint8_t(value);
            s.socver = 3;
        });
        auto dev = makeDevice();
        QVERIFY(dev->initDev());
        // One bad index drops the whole info object but doesn't fail initDev(). The socver of 3
        // set above is lost with it and reads 0.
        QVERIFY(dev->devInfo().isEmpty());
        QCOMPARE(dev->systype(), 1);
        QCOMPARE(dev->socver(), 0);
        // Without device info the serial number falls back to the end of the uuid: 14 upper-case
        // hex digits, which are its last seven bytes.
        QCOMPARE(dev->sn(), QString::fromLatin1(cam->stateSnapshot().uuid.toHex().toUpper().right(14)));
        GlobalParams::get().releaseAnIpAddr(dev->ip());
    }

    void serialNumber_data() {
        QTest::addColumn<QByteArray>("sn");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("fromSeqid");
        QTest::newRow("ok") << QByteArray("QX0012ab34cd56") << false << false;
        QTest::newRow("request fails") << QByteArray("QX0012ab34cd56") << true << true;
        // A serial number must be exactly 14 bytes long. One byte fewer or more makes the device
        // use the end of the seqid instead.
        QTest::newRow("13 bytes") << QByteArray("QX0012ab34cd5") << false << true;
        QTest::newRow("15 bytes") << QByteArray("QX0012ab34cd567") << false << true;
        // The explicit size keeps the zero bytes, so the answer has the required 14 bytes and is
        // accepted. The text ends at the first zero, giving "QX0012".
        QTest::newRow("nul inside") << QByteArray("QX0012\0\0\0\0\0\0\0\0", 14) << false << false;
    }
    void serialNumber() {
        QFETCH(QByteArray, sn);
        QFETCH(bool, fails);
        QFETCH(bool, fromSeqid);
        cam->modify([&](zava::sim::SimCameraState& s) { s.sn = sn; });
        if (fails) {
            SimFrameFault f = fault(FaultKind::Status, 3);
            // Limits the fault to the serial number request, so the three other requests of
            // initDev() are still answered normally.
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
        // The uuid must have exactly 24 bytes, so one fewer and one more both make initDev() fail.
        // The version needs its four bytes too.
        QTest::newRow("uuid 23 bytes") << 0x060 << -1 << 23 << false;
        QTest::newRow("uuid 25 bytes") << 0x060 << -1 << 25 << false;
        QTest::newRow("version 3 bytes") << 0x010 << 3 << 24 << false;
        // Device info is the optional part: a short answer leaves devInfo() empty, yet the device
        // counts as initialised.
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
            // The uuid is changed in the camera's state because the 25-byte row needs a longer
            // answer, which cutting data off can't produce.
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
        // Six calls, six refusals. The getters return null or empty values and the two requests
        // -1, each with the same message.
        QCOMPARE(log.count("Device has not been inited"), 6);
        dev->close();
        // Counted after close(), so the total covers the device's whole open time: not one control
        // transfer in either direction reached the camera.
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
        // Removes the requests made by initDev(), so that the single framed set expected below is
        // the upgrade request.
        cam->clearTrace();
        dev->setDevMode(upgrading ? UvcDevice::DevModeUpgrading : UvcDevice::DevModeUvc);
        QCOMPARE(dev->reqDevUpgrade(), 0);
        // The request's return value doesn't show that the camera has handled it yet, so the state
        // is polled until the entry appears.
        QTRY_COMPARE(cam->stateSnapshot().upgradeRequests.size(), 1);
        const auto r = cam->stateSnapshot().upgradeRequests.first();
        // The host is expected at number 20 of the segment the device's own address belongs to, so
        // a device at 192.168.n.x names 192.168.n.20.
        QCOMPARE(r.hostAddress, Util::verStrToUint(ip.left(ip.lastIndexOf('.')) + ".20"));
        QCOMPARE(int(r.port), int(GlobalParams::get().hostPort));
        QCOMPARE(int(r.mode), mode);
        const auto sets = framedSets(*cam);
        QCOMPARE(sets.size(), 1);
        QCOMPARE(int(sets.first().flags), flags);
        // The length field: 0x13 is 19, made up of a 12-byte header, 4 address bytes, 2 port bytes
        // and 1 mode byte.
        QCOMPARE(sets.first().data.mid(1, 2).toHex(), QByteArray("0013"));
        // The host's address on the camera's segment, last number first: 192.168.n.20 -> 14 n A8 C0.
        const QStringList octets = ip.split('.');
        QCOMPARE(octets.size(), 4);
        QByteArray address;
        address.append(char(20)).append(char(octets[2].toInt())).append(char(octets[1].toInt()));
        address.append(char(octets[0].toInt()));
        QCOMPARE(sets.first().data.mid(12, 4).toHex(' '), address.toHex(' '));
        // Port 10086 is 0x2766 and travels low byte first as 66 27. The mode byte follows, 3
        // normally and 0 if the device is already upgrading.
        QCOMPARE(sets.first().data.mid(16, 3).toHex(' '), QByteArray(mode ? "66 27 03" : "66 27 00"));
        // Leaves the bus after the request.
        QTRY_VERIFY(!bus->isAttached(kLoc));
        GlobalParams::get().releaseAnIpAddr(ip);
    }

    void poolExhausted() {
        QStringList taken;
        // Takes addresses under distinct names until the pool returns an empty one. The limit of
        // 1000 ends the loop even if that never happens.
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
        // The pool outlives this test, so without this the initDev() calls of the tests that
        // follow would find no address.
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
        // The trace still holds the traffic of initDev(), so the newest framed set is the one to
        // look at.
        const auto sets = framedSets(*cam);
        QCOMPARE(int(sets.last().flags), 0x10);
        // The address goes out last number first: 99, 88, 168 and 192 are 63 58 a8 c0. Mode 3
        // follows.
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
};

QTEST_GUILESS_MAIN(TestUvcDevice)
#include "test_uvcdevice.moc"
