/*
 * Checks that each field of a camera's identity is taken from the right answer and the right
 * bytes. initTestCase() replaces four answers of a simulated camera with known bytes, then opens
 * one UvcDevice on it and reads the identity once. The tests only compare what that shared object
 * returns and send nothing themselves. cleanupTestCase() gives the object's address back to the
 * global pool.
 */
#include "comm/GlobalParams.h"
#include "comm/NameTables.h"
#include "comm/TimeScale.h"
#include "sim/SimCamera.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimTime.h"
#include "sim/usb/SimUsbBus.h"
#include "uvc/UvcDevice.h"

#include <QJsonObject>
#include <QtTest>

using namespace zava::pc;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;
using zava::sim::SimFrame;
using zava::sim::SimReply;
using zava::sim::SimUsbBus;

namespace {

constexpr uint32_t kLoc = 0x01300000;

QByteArray run(int first, int count) {
    // Builds count consecutive byte values: run(0xA0, 24) gives A0 to B7, and run(0x80, 24) gives
    // 80 to 97.
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out.append(char(first + i));
    }
    return out;
}

}  // namespace

// The identity answers of a camera whose bytes all differ, within an answer and across the answers, so a
// field read from a neighbour's place or from another answer shows.
class TestUvcIdentity : public QObject {
    Q_OBJECT

    SimUsbBus bus_;
    std::shared_ptr<SimCamera> cam_;
    std::unique_ptr<UvcDevice> dev_;

    // Device information: product, branch, platform and build indices (each within its table), version
    // (little-endian), 24 id bytes, system type, chip version.
    const QByteArray devInfo_ = QByteArray::fromHex("05010602") + QByteArray::fromHex("0a0b0c0d") +
                                run(0xA0, 24) + QByteArray::fromHex("fd70");
    const QByteArray version_ = QByteArray::fromHex("21222324");
    const QByteArray uuid_ = run(0x80, 24);
    const QByteArray sn_ = "A1b2C3d4E5f6G7";

private slots:
    void initTestCase() {
        TimeScale::setScale(0.2);
        zava::sim::SimTime::setScale(0.2);
        cam_ = bus_.plug(SimCameraConfig::camera(kLoc));
        QVERIFY(cam_);
        // 4 index bytes, 4 version bytes, 24 id bytes and 2 single bytes make 34. A slip in the
        // hex strings would shift the fields behind it.
        QCOMPARE(devInfo_.size(), 34);
        QByteArray all = devInfo_ + version_ + uuid_ + sn_;
        // Guards the premise of the whole test: the 34 + 4 + 24 + 14 = 76 bytes must be distinct,
        // or a field read from the wrong place could still look right.
        QCOMPARE(QSet<char>(all.begin(), all.end()).size(), all.size());
        auto answer = [](const QByteArray& bytes) {
            // Captures the bytes by value, because the camera calls the handler long after this
            // lambda has returned.
            return [bytes](SimCamera&, const SimFrame&) { return SimReply::ok(bytes); };
        };
        cam_->setCommandHandlerAll(8, 0x065, answer(devInfo_));
        cam_->setCommandHandlerAll(8, 0x010, answer(version_));
        cam_->setCommandHandlerAll(8, 0x060, answer(uuid_));
        cam_->setCommandHandlerAll(8, 0x063, answer(sn_));
        dev_ = std::make_unique<UvcDevice>(bus_.service(kLoc), UvcDevice::DevModeUvc);
        QCOMPARE(dev_->open(), 0);
        QVERIFY(dev_->initDev());
    }

    void cleanupTestCase() {
        if (dev_) {
            // Reading the identity reserved an address in the pool shared by the process, and
            // deleting the object is not relied on to release it.
            GlobalParams::get().releaseAnIpAddr(dev_->ip());
            dev_.reset();
        }
        TimeScale::setScale(1.0);
        zava::sim::SimTime::setScale(1.0);
    }

    void devInfoFields_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("product, byte 0") << "product" << QVariant(kProductType[5]);
        QTest::newRow("branch, byte 1") << "branch" << QVariant(kFirmwareType[1]);
        QTest::newRow("platform, byte 2") << "platform" << QVariant(kPlatformType[6]);
        QTest::newRow("status, byte 3") << "status" << QVariant(kDeviceType[2]);
        // The bytes 0a 0b 0c 0d are read with the lowest first, so the last one, 0x0d = 13, leads
        // the text.
        QTest::newRow("version, bytes 4-7") << "version" << QVariant("13.12.11.10");
        QTest::newRow("seqid, bytes 8-31") << "seqid" << QVariant(run(0xA0, 24).toHex().toUpper());
        // The byte is signed: 0xFD is 253, and 253 - 256 = -3. Read as unsigned it would give 253.
        QTest::newRow("system type, byte 32") << "systype" << QVariant(-3);
        QTest::newRow("chip version, byte 33") << "socver" << QVariant(112);
        QTest::newRow("serial from its own answer") << "devsn" << QVariant("A1b2C3d4E5f6G7");
    }
    void devInfoFields() {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        const QJsonObject info = dev_->devInfo();
        // An exact count, so a key that is added or lost fails here even if the key of this row is
        // right.
        QCOMPARE(info.size(), 9);
        QVERIFY2(info.contains(key), qPrintable(key));
        // Compared as text because a JSON number comes back as a double, while the table holds
        // integers and strings.
        QCOMPARE(info.value(key).toVariant().toString(), value.toString());
    }

    void identity() {
        QCOMPARE(dev_->uuid(), uuid_);
        // From the separate version answer 21 22 23 24, lowest byte first: 0x24 = 36 leads. The
        // version inside the device information would give 13.12.11.10.
        QCOMPARE(dev_->version(), QString("36.35.34.33"));
        QCOMPARE(dev_->sn(), QString("A1b2C3d4E5f6G7"));
        // The name is built from the serial in upper case, while sn() keeps the letters as the
        // camera sent them.
        QCOMPARE(dev_->name(), QString("QUORIX_DoDodu_A1B2C3D4E5F6G7"));
        // A system type other than 1 or 2 counts as the main system; the chip version is taken as sent.
        QCOMPARE(dev_->systype(), 1);
        QCOMPARE(dev_->socver(), 112);
    }
};

QTEST_GUILESS_MAIN(TestUvcIdentity)
#include "test_uvcidentity.moc"
